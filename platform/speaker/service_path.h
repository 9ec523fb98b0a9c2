// Where tonwick finds the speaker service's program.
#pragma once

#include <string>

namespace speaker {

// The service program: beside the running program (the directory of
// /proc/self/exe), else at its installed place; never looked up in PATH.
// Empty when neither is there.
std::string service_program();

}  // namespace speaker
