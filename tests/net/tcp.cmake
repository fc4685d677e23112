# Not under ThreadSanitizer: glibc's getaddrinfo_a (the dial's bounded lookup) resolves on
# a thread glibc starts itself, unseen by TSan, whose allocator then crashes there.
pacelens_test(tcp_conn_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_conn_test.cpp
  LIBS pacelens_net)
