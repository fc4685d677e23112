# Helpers every test may use: running programs as child processes.
add_library(pacelens_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/subprocess.cpp)
