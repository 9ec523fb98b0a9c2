// The SDL2 output's module: its file, beside the service's program, and the
// one function it exports.
#pragma once

#include <string>

#include "platform/speaker/output.h"

namespace speaker {

constexpr const char* kSdlModule = "tonwick-speaker-sdl.so";
constexpr const char* kSdlModuleEntry = "tonwick_open_sdl_output";

// Opens the default audio device through SDL2, as AudioOut::open does. Null
// on failure, with `*why` saying why. The caller owns the output.
using OpenSdlOutput = Output* (*)(std::string* why);

}  // namespace speaker
