# The speaker protocol's decoder, as the service and the client read their
# peers. Its sources and the model's are built into the target, so that the
# fuzzer's coverage sees inside them.
tonwick_fuzz_target(speaker_protocol
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/speaker_protocol.cpp
            ${PROJECT_SOURCE_DIR}/platform/speaker/protocol.cpp
            ${PROJECT_SOURCE_DIR}/platform/pc_speaker/speaker_model.cpp
)
target_include_directories(speaker_protocol PRIVATE ${PROJECT_SOURCE_DIR})
