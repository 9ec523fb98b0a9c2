# The renderer's cost: core time per second of audio and per level change,
# warm and as in the service. Prints a table; --benchmark_format=json for
# scripts.
if(benchmark_FOUND)
    add_executable(speaker_bench ${CMAKE_CURRENT_LIST_DIR}/speaker_bench.cpp)
    target_link_libraries(speaker_bench PRIVATE speaker_render benchmark::benchmark)
endif()
