# Helpers every test may use: running programs as child processes, a plain HTTP GET.
add_library(pacelens_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/subprocess.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp)
