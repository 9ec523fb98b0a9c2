// The command line of a .COM program, for the test helpers.
#pragma once

#include <stdint.h>

#include "platform/dos/bios.h"
#include "tests/tools/dos/dos_files.h"

namespace tools {

// DOS leaves the command tail in the program segment prefix: its length at
// offset 80h, the text from 81h.
constexpr uint16_t kPspTailLength = 0x80;
constexpr uint16_t kPspTail = 0x81;

struct CommandTail {
    char text[128];
};

inline void read_command_tail(CommandTail& tail) {
    const uint16_t psp = dos::data_segment();
    uint8_t length = dos::peek8(psp, kPspTailLength);
    if (length >= sizeof tail.text) {
        length = sizeof tail.text - 1;
    }
    for (uint8_t i = 0; i < length; ++i) {
        tail.text[i] = static_cast<char>(dos::peek8(psp, static_cast<uint16_t>(kPspTail + i)));
    }
    tail.text[length] = '\0';
}

inline const char* skip_spaces(const char* p) {
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    return p;
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Reads a hexadecimal number after any spaces and moves `p` past it.
inline uint16_t read_hex(const char*& p) {
    p = skip_spaces(p);
    uint16_t value = 0;
    for (; hex_digit(*p) >= 0; ++p) {
        value = static_cast<uint16_t>(value << 4 | hex_digit(*p));
    }
    return value;
}

}  // namespace tools
