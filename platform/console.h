// The text console that the program draws on and reads keys from.
//
// A backend brings the console up before the program runs. A Ctrl-Break
// only leaves a mark; the backend acts on it at the end of the read or write
// in progress: it discards the keyboard's type-ahead, writes "^C" and a line
// break at the cursor and ends the process with status 255. Such a call does
// not return to the program.
#pragma once

#include <stdint.h>

namespace platform {

// Fills the screen with blanks in the console colours; the cursor goes to
// row 1, column 1.
void console_clear_screen();

// Writes text at the cursor, then a carriage return and a line feed. The
// line feed on the bottom row scrolls the screen up one row.
void console_write_line(const char* text);

// Waits for a key and returns its 8-bit character, with no echo. A key that
// gives no character arrives as 0, and its PC scan code comes with the next
// read, without waiting.
uint8_t console_read_key();

}  // namespace platform
