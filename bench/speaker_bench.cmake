# The renderer's cost: core time per second of audio.
if(benchmark_FOUND)
    add_executable(speaker_bench ${CMAKE_CURRENT_LIST_DIR}/speaker_bench.cpp)
    target_link_libraries(speaker_bench PRIVATE speaker_render benchmark::benchmark)
endif()
