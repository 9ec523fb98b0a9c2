// Choosing what plays the speaker, once, when the service starts.
//
// TONWICK_SPEAKER says which: "sound" for the sound card (through SDL and
// the sound server), "pc" for the machine's own PC speaker (the kernel's
// pcspkr device); unset, the sound card, else the PC speaker if one can be
// opened. A service that runs keeps its output.
#pragma once

#include <memory>
#include <string>

#include "platform/speaker/output.h"

namespace speaker {

constexpr const char* kOutputVariable = "TONWICK_SPEAKER";

// Opens the output `choice` names (the variable's value, or null when it is
// unset). On failure returns null and `*why` names the cause in one line.
std::unique_ptr<Output> open_output(const char* choice, std::string* why);

}  // namespace speaker
