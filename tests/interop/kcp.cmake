# Our KCP session against kcp-go: the Go peer is built from Debian's packaged sources
# (offline, GOPATH mode) into the build tree.
set(KCP_GO_PEER ${CMAKE_BINARY_DIR}/tests/interop/kcp/kcppeer)
add_custom_command(OUTPUT ${KCP_GO_PEER}
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/kcp/build-peer ${KCP_GO_PEER}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/kcp/kcppeer/main.go ${CMAKE_CURRENT_LIST_DIR}/kcp/build-peer
  COMMENT "Building the kcp-go test peer")
add_custom_target(kcp_go_peer DEPENDS ${KCP_GO_PEER})

add_library(pacelens_test_piped_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/kcp/piped_peer.cpp)
target_link_libraries(pacelens_test_piped_peer PUBLIC pacelens_utils)

pacelens_test(kcp_interop_test LABEL interop TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kcp/kcp_interop_test.cpp
  LIBS pacelens_kcp pacelens_test_lossy_relay pacelens_test_piped_peer)
add_dependencies(kcp_interop_test kcp_go_peer)
