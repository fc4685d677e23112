# HTTP(S) GET and WebSocket (ws, wss) clients over our own connections (TcpConn, TlsConn)
# with OpenSSL; Beast only parses and builds the HTTP messages. The Beast headers stay in
# these .cpp files.
add_library(pacelens_net_web STATIC
  ${CMAKE_CURRENT_LIST_DIR}/error_kind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_conn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_frame.cpp
)
target_link_libraries(pacelens_net_web
  PUBLIC pacelens_net pacelens_utils
  PRIVATE Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
