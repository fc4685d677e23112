# Loopback HTTP(S), WebSocket (ws, wss) and CONNECT-proxy servers for the tests of the
# web transports; Beast's server side lives only here.
add_library(pacelens_test_web STATIC
  ${CMAKE_CURRENT_LIST_DIR}/loopback_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_server.cpp
)
target_link_libraries(pacelens_test_web
  PUBLIC Threads::Threads
  PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto)
