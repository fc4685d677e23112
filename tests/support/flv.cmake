# FLV fixtures: streams built from tag lists, ffmpeg-made media, report parsing.
add_library(pacelens_test_flv STATIC ${CMAKE_CURRENT_LIST_DIR}/flv_fixture.cpp)
target_link_libraries(pacelens_test_flv PUBLIC pacelens_flv)
