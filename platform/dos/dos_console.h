// Bringing the DOS console up and down around the program.
#pragma once

#include <stdint.h>

namespace dos {

// Takes over the screen and the keyboard: keeps a text mode (0 to 3 or 7) or
// switches anything else to mode 3, takes the colours from the cell at the
// cursor, and hooks INT 1Bh so that Ctrl-Break only leaves a mark.
void console_open();

// Puts the old INT 1Bh vector back. Every way out of the program passes here.
void console_close();

}  // namespace dos
