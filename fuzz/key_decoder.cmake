# The terminal key decoder, built from its own sources so that libFuzzer
# sees their coverage.
get_target_property(key_decoder_sources posix_key_decoder SOURCES)
get_target_property(key_decoder_dir posix_key_decoder SOURCE_DIR)
list(TRANSFORM key_decoder_sources PREPEND ${key_decoder_dir}/)
tonwick_fuzz_target(key_decoder_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/key_decoder.cpp ${key_decoder_sources})
target_include_directories(key_decoder_fuzzer PRIVATE ${PROJECT_SOURCE_DIR})
