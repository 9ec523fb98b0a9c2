// The terminal Tonwick runs in: /dev/tty, its raw mode, and the signals
// that mark a break or put the terminal back.
//
// The console talks to the terminal itself rather than through stdin and
// stdout, so `tonwick > file` still shows every text. Raw mode is entered
// without discarding type-ahead and left on every way out: the normal end,
// a break, the break signals, the fatal signals, and suspension (SIGTSTP),
// after which SIGCONT enters it again.
#pragma once

#include <stddef.h>

namespace posix {

// Opens the controlling terminal. On failure returns false with errno set
// (ENXIO when the process has no terminal).
bool terminal_open();

// The terminal's file descriptor (non-blocking, close-on-exec), or -1.
int terminal_fd();

// Installs the signal handling, then puts the terminal in raw mode. On
// failure returns false with errno set; the terminal is left as it was.
bool terminal_enter_raw();

// Puts the terminal back as it was found, for good: no later SIGCONT
// enters raw mode again. Idempotent and async-signal-safe.
void terminal_restore();

// ---- Break ------------------------------------------------------------------

// Ctrl-\ is Tonwick's Ctrl-Break key. SIGINT, SIGTERM, SIGHUP and SIGQUIT
// mark a break as well, and so does a terminal that has gone away.
constexpr unsigned char kBreakKey = 0x1C;

void terminal_mark_break();
bool terminal_break_marked();

// Readable when a break signal has arrived: a signal that comes while the
// console waits for a key wakes it through this descriptor.
int terminal_wake_fd();
void terminal_drain_wake();

// ---- Writing ----------------------------------------------------------------

// Writes all of `size` bytes, through short writes, EINTR and a full
// output buffer. False when the terminal cannot take them (it has gone).
bool terminal_write(const char* bytes, size_t size);

}  // namespace posix
