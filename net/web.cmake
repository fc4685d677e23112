# HTTP(S) GET and WebSocket (ws, wss) clients on Beast/Asio with OpenSSL, and TLS over a
# connection (rtmps). The Beast headers stay in these .cpp files; the WebSocket stream is
# split into a plain and a TLS translation unit, the two heaviest, so that -j2 builds
# them side by side.
add_library(pacelens_net_web STATIC
  ${CMAKE_CURRENT_LIST_DIR}/error_kind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_conn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_client_plain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_client_tls.cpp
)
target_link_libraries(pacelens_net_web
  PUBLIC pacelens_net pacelens_utils
  PRIVATE Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
