# TCP client connection with a read deadline (plain POSIX sockets: a blocking connect
# and recv/poll reads are all the sessions need, and they compile in a second).
add_library(pacelens_net STATIC)
target_link_libraries(pacelens_net PUBLIC pacelens_utils)
target_sources(pacelens_net PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tcp_conn.cpp)
