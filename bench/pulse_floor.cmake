# A bare libpulse client that connects and opens a stream as PulseOut does,
# linked as the service is: the floor under a cold start through a sound
# server, which bench/cold_start.py --floor measures.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FLOOR_LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
add_executable(pulse_floor ${CMAKE_CURRENT_LIST_DIR}/pulse_floor.cpp)
target_link_libraries(pulse_floor PRIVATE PkgConfig::FLOOR_LIBPULSE)
target_include_directories(pulse_floor PRIVATE ${PROJECT_SOURCE_DIR})
tonwick_quick_start(pulse_floor LOADS_MODULES)
