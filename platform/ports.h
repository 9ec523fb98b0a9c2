// 8-bit access to the PC's I/O ports.
//
// The tone generator speaks to the timer and the speaker through these two
// calls only. On DOS they are the processor's IN and OUT instructions; on
// Linux they travel to the speaker service, which holds a model of the same
// hardware; in the tests they reach a model in memory.
#pragma once

#include <stdint.h>

namespace platform {

uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);

}  // namespace platform
