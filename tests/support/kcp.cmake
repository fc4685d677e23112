# The lossy UDP relay that the KCP tests put between two ends.
add_library(pacelens_test_lossy_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/lossy_relay.cpp)
target_link_libraries(pacelens_test_lossy_relay PUBLIC pacelens_utils Threads::Threads)
