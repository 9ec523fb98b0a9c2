// CONTEST.COM: the DOS console on its own, for what the program never shows:
// scrolling at the bottom row, wrapping a line longer than a row, and the
// keys as the console delivers them.
//
// Clears the screen, writes 60 numbered lines ("Line 01" ...) and a line of
// 100 digits, then writes every key it reads as "key XX" (hexadecimal) until
// ESC, and ends with status 0.
#include <stdint.h>

#include "platform/console.h"
#include "platform/dos/dos_console.h"

namespace {

constexpr int kNumberedLines = 60;
constexpr int kLongLine = 100;
constexpr uint8_t kEscape = 0x1B;

char hex(unsigned digit) {
    return static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
}

}  // namespace

extern "C" int dos_main() {
    dos::console_open();
    platform::console_clear_screen();

    char numbered[] = "Line 00";
    for (int i = 1; i <= kNumberedLines; ++i) {
        numbered[5] = static_cast<char>('0' + i / 10);
        numbered[6] = static_cast<char>('0' + i % 10);
        platform::console_write_line(numbered);
    }
    char digits[kLongLine + 1];
    for (int i = 0; i < kLongLine; ++i) {
        digits[i] = static_cast<char>('0' + i % 10);
    }
    digits[kLongLine] = '\0';
    platform::console_write_line(digits);

    char echo[] = "key 00";
    uint8_t key;
    do {
        key = platform::console_read_key();
        echo[4] = hex(key >> 4);
        echo[5] = hex(key & 0x0F);
        platform::console_write_line(echo);
    } while (key != kEscape);

    dos::console_close();
    return 0;
}
