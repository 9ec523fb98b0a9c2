// The console on a terminal: plain ECMA-48 out, keys through the decoder in.
//
// Nothing here sets a colour or switches to the alternate screen: every text
// keeps the colours the terminal had, and the last screen stays in view
// after the program ends, with the shell's prompt below it.
#include "platform/console.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/clock.h"
#include "platform/posix/key_decoder.h"
#include "platform/posix/terminal.h"

namespace {

// CSI H puts the cursor at row 1, column 1; CSI 2J blanks the whole screen
// in the current colours.
constexpr char kClearScreen[] = "\x1b[H\x1b[2J";
constexpr char kLineEnd[] = "\r\n";
constexpr char kBreakEcho[] = "^C\r\n";
constexpr int kBreakStatus = 255;

// The terminal is read only once the decoder's queue is empty. Each byte
// accounts for at most two keys, and a partial sequence left from the read
// before for at most three more, so one read always fits in the queue.
constexpr size_t kReadSize = 128;
static_assert(2 * kReadSize + 3 <= posix::KeyDecoder::kQueueSize, "a read fits in the queue");

// The longest single wait in poll(); a deadline further off is waited for
// in steps.
constexpr uint64_t kLongestWaitMs = 60000;

posix::KeyDecoder decoder;

uint64_t now_ms() {
    return static_cast<uint64_t>(posix::monotonic_ms());
}

// ---- Break ------------------------------------------------------------------

// Like the PC after Ctrl-Break: the type-ahead goes, "^C" and a line break
// appear at the cursor, and the process ends with status 255. The ports are
// not touched, so a tone that sounds goes on sounding. On a terminal that
// has gone, the writes fail and the rest still happens.
[[noreturn]] void end_with_break() {
    tcflush(posix::terminal_fd(), TCIFLUSH);
    decoder.clear();
    posix::terminal_write(kBreakEcho, sizeof kBreakEcho - 1);
    posix::terminal_restore();
    exit(kBreakStatus);
}

void act_on_break() {
    if (posix::terminal_break_marked()) {
        end_with_break();
    }
}

// Output that cannot be written means the terminal has gone: the program
// ends at once, the way a break ends it.
void write_or_end(const char* bytes, size_t size) {
    if (!posix::terminal_write(bytes, size)) {
        posix::terminal_mark_break();
        end_with_break();
    }
}

// ---- Input ------------------------------------------------------------------

// Hands what the terminal sent to the decoder. Ctrl-\ marks a break there
// and then: whatever follows it is type-ahead, which the break discards.
void take_input() {
    uint8_t bytes[kReadSize];
    const ssize_t count = read(posix::terminal_fd(), bytes, sizeof bytes);
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (count <= 0) {
        // EIO, or end of file: the terminal has gone. Waiting on would only
        // spin, so this is a break.
        posix::terminal_mark_break();
        return;
    }
    const uint64_t now = now_ms();
    for (ssize_t i = 0; i < count; ++i) {
        if (bytes[i] == posix::kBreakKey) {
            posix::terminal_mark_break();
            return;
        }
        decoder.feed(bytes[i], now);
    }
}

// Waits for bytes from the terminal, a break signal, or the moment a
// partial sequence must be settled.
void wait_for_input() {
    int timeout_ms = -1;
    const uint64_t deadline = decoder.deadline();
    if (deadline != posix::KeyDecoder::kNoDeadline) {
        const uint64_t now = now_ms();
        timeout_ms = deadline <= now
                         ? 0
                         : static_cast<int>(deadline - now < kLongestWaitMs ? deadline - now
                                                                            : kLongestWaitMs);
    }
    struct pollfd fds[2] = {{posix::terminal_fd(), POLLIN, 0},
                            {posix::terminal_wake_fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0) {
        if (errno != EINTR) {
            posix::terminal_mark_break();
        }
        return;
    }
    if (fds[1].revents != 0) {
        posix::terminal_drain_wake();
    }
    // A marked break ends this read: what the terminal sent is type-ahead,
    // which the break discards unread.
    if (posix::terminal_break_marked()) {
        return;
    }
    if (fds[0].revents != 0) {
        take_input();
    }
    decoder.timeout(now_ms());
}

}  // namespace

namespace platform {

void console_clear_screen() {
    write_or_end(kClearScreen, sizeof kClearScreen - 1);
}

void console_write_line(const char* text) {
    write_or_end(text, strlen(text));
    write_or_end(kLineEnd, sizeof kLineEnd - 1);
    act_on_break();
}

uint8_t console_read_key() {
    for (;;) {
        act_on_break();
        uint8_t key;
        if (decoder.pop(key)) {
            return key;
        }
        wait_for_input();
    }
}

}  // namespace platform
