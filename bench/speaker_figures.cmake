# The renderer's quality figures: pitch, false tones, level and delay, beside
# a point-sampled square. Prints a table; exits non-zero when a figure misses.
add_executable(speaker_figures ${CMAKE_CURRENT_LIST_DIR}/speaker_figures.cpp)
target_link_libraries(speaker_figures PRIVATE speaker_render speaker_analysis)
