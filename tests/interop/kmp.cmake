# Our KMP session and the tool against a KMP server written in Go on kcp-go, built from
# Debian's packaged sources (offline, GOPATH mode) into the build tree.
set(KMP_GO_SERVER ${CMAKE_BINARY_DIR}/tests/interop/kmp/kmpserver)
add_custom_command(OUTPUT ${KMP_GO_SERVER}
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/kmp/build-server ${KMP_GO_SERVER}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/kmp/kmpserver/main.go ${CMAKE_CURRENT_LIST_DIR}/kmp/build-server
  COMMENT "Building the kcp-go KMP test server")
add_custom_target(kmp_go_server DEPENDS ${KMP_GO_SERVER})

pacelens_test(kmp_interop_test LABEL interop TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kmp/kmp_interop_test.cpp
  LIBS pacelens_kmp pacelens_loopback pacelens_test_lossy_relay pacelens_test_piped_peer
       pacelens_test_support)
add_dependencies(kmp_interop_test kmp_go_server pacelens)
