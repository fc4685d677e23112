pacelens_test(proxy_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp
  LIBS pacelens_net_web)
pacelens_test(http_client_test LABEL e2e THREADS TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  LIBS pacelens_net_web pacelens_test_web)
pacelens_test(ws_client_test LABEL e2e THREADS TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_client_test.cpp
  LIBS pacelens_net_web pacelens_test_web)
pacelens_test(tls_conn_test LABEL unit TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_conn_test.cpp
  LIBS pacelens_net_web pacelens_test_web pacelens_test_duplex)
pacelens_test(ws_frame_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_frame_test.cpp
  LIBS pacelens_net_web)
