// The PC speaker as a tone generator.
#pragma once

#include <stdint.h>

namespace platform {

// Sounds `hertz`, or retunes the tone already sounding without restarting
// it. 18 Hz and below change nothing: the timer cannot divide that low.
void set_tone(uint16_t hertz);

// Silences the speaker. The timer keeps its divisor.
void stop_tone();

}  // namespace platform
