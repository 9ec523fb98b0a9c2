// Bringing up what stands behind port_in() and port_out() in a hosted build.
#pragma once

#include <stddef.h>

namespace platform {

// Makes the ports usable. On failure, writes one line naming the cause
// (no line break) into `why` and returns false.
bool ports_open(char* why, size_t size);

}  // namespace platform
