# From exec to a synth ready to render: the time the sound engine adds to
# the service's start, without audio. A program that prints its figures.
add_executable(speaker_start ${CMAKE_CURRENT_LIST_DIR}/speaker_start.cpp)
target_link_libraries(speaker_start PRIVATE speaker_render)
