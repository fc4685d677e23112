# An HTTP-FLV relay that drops and retimes frames (the probe's loss and rewrite tests).
add_library(pacelens_test_flv_rewrite STATIC ${CMAKE_CURRENT_LIST_DIR}/flv_rewrite_relay.cpp)
target_link_libraries(pacelens_test_flv_rewrite
  PUBLIC Threads::Threads
  PRIVATE pacelens_loopback pacelens_player pacelens_flv pacelens_frame)
