# The speaker service: from a port write to the change leaving the renderer,
# and a port read's round trip. A program that prints its figures.
add_executable(service_latency ${CMAKE_CURRENT_LIST_DIR}/service_latency.cpp)
target_link_libraries(service_latency PRIVATE speaker_service speaker_sdl_out)
set_target_properties(service_latency PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})  # beside the SDL output module the service loads
