// Bringing up, and finishing with, what stands behind port_in() and
// port_out() in a hosted build.
#pragma once

#include <stddef.h>

namespace platform {

// Makes the ports usable. On failure, writes one line naming the cause
// (no line break) into `why` and returns false.
bool ports_open(char* why, size_t size);

// Ends the run's use of the ports. False when the last change the program
// made may not have reached what stands behind them (it could not be
// reached, or stopped answering): `why` then holds one line that says so.
bool ports_close(char* why, size_t size);

}  // namespace platform
