pacelens_test(tcp_conn_test LABEL unit THREADS SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_conn_test.cpp
  LIBS pacelens_net)
