# A TCP relay for many clients that resets those past a limit or holds every other one
# (the load tests' server at its limit and stalled half).
add_library(pacelens_test_fan_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/fan_relay.cpp)
target_link_libraries(pacelens_test_fan_relay PUBLIC Threads::Threads)
