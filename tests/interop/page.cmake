# The report page in headless Chromium (Debian's chromium, driven by playwright-core
# from npm; both installed by scripts/install-deps): no console error, no request, every
# chart drawn, the pacing chart equal to the --json packet events.
add_test(NAME page_browser_test
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/page-browser-test ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(page_browser_test PROPERTIES LABELS interop TIMEOUT 180)
