# all_figures.py, the one benchmark that prints every figure beside its goal,
# is run by hand. What ctest checks of it takes a second: its arguments, its
# goals and its Markdown on canned figures, and its reading of speaker_bench's
# JSON, canned and from speaker_bench as built, so that a change of that
# output fails here rather than at the end of a long run.
if(TONWICK_TESTS)
    # Debian's own interpreter, which has python3-numpy.
    find_program(TONWICK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
    if(NOT TONWICK_PYTHON3)
        find_program(TONWICK_PYTHON3 python3 REQUIRED)
    endif()
    if(benchmark_FOUND)
        set(speaker_bench_path $<TARGET_FILE:speaker_bench>)
    else()
        set(speaker_bench_path "")
    endif()
    add_test(NAME bench.all_figures
             COMMAND ${TONWICK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/all_figures_test.py
                     ${speaker_bench_path})
    set_tests_properties(bench.all_figures PROPERTIES TIMEOUT 120)
endif()
