// Tonwick's own routine: the title, the instructions and the frequency loop.
#pragma once

#include <stdint.h>

#include "tone/texts.h"

namespace tone {

// The program's two variables. The frequency is signed, as the loop counts
// it; the last key is whatever the latest read returned.
extern int16_t frequency;
extern uint8_t last_key;

// What the frequency loop does with `key`.
KeyAction action_for(uint8_t key);

// Runs the program on a console that its backend has brought up and
// returns the exit status: 0 after ESC or ENTER. A Ctrl-Break ends the
// process inside the console and never returns here.
int run();

}  // namespace tone
