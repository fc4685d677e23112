# What the web transport tests need beside the loopback servers: test certificates, a
# temporary directory, a CONNECT proxy.
add_library(pacelens_test_web STATIC ${CMAKE_CURRENT_LIST_DIR}/web_fixture.cpp)
target_link_libraries(pacelens_test_web
  PUBLIC pacelens_loopback Threads::Threads
  PRIVATE Boost::headers)
