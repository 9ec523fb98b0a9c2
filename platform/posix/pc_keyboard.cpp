#include "platform/posix/pc_keyboard.h"

namespace posix {

namespace {

struct PcKey {
    uint8_t plain;
    uint8_t shift;
    uint8_t ctrl;
    uint8_t alt;
};

// Indexed by Key. The grey keys ignore Shift, as they do on the PC.
constexpr PcKey kPcKeys[] = {
    {59, 84, 94, 104},     // F1
    {60, 85, 95, 105},     // F2
    {61, 86, 96, 106},     // F3
    {62, 87, 97, 107},     // F4
    {63, 88, 98, 108},     // F5
    {64, 89, 99, 109},     // F6
    {65, 90, 100, 110},    // F7
    {66, 91, 101, 111},    // F8
    {67, 92, 102, 112},    // F9
    {68, 93, 103, 113},    // F10
    {133, 135, 137, 139},  // F11
    {134, 136, 138, 140},  // F12
    {72, 72, 141, 152},    // Up
    {80, 80, 145, 160},    // Down
    {77, 77, 116, 157},    // Right
    {75, 75, 115, 155},    // Left
    {71, 71, 119, 151},    // Home
    {79, 79, 117, 159},    // End
    {73, 73, 132, 153},    // PgUp
    {81, 81, 118, 161},    // PgDn
    {82, 82, 146, 162},    // Ins
    {83, 83, 147, 163},    // Del
    {76, 76, 143, 0},      // keypad 5
    {0, 15, 148, 165},     // Tab: Shift-Tab, Ctrl-Tab, Alt-Tab
    {0, 0, 0, 28},         // ENTER: Alt+ENTER
    {0, 0, 0, 14},         // Backspace: Alt+Backspace
};
static_assert(sizeof(kPcKeys) / sizeof(kPcKeys[0]) == kBackspaceKey + 1, "one entry per Key");

// The typing keys of the US layout, row by row, each row starting at the
// scan code of its first key. Alt with a character gives the scan code of
// the key that types it, whatever Shift does; the number row gives 120-131
// instead (Alt+1 .. Alt+0, Alt+-, Alt+=).
struct KeyRow {
    uint8_t first_scan;
    const char* unshifted;
    const char* shifted;
};

constexpr KeyRow kKeyRows[] = {
    {2, "1234567890-=", "!@#$%^&*()_+"},
    {16, "qwertyuiop[]", "QWERTYUIOP{}"},
    {30, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {43, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
};
constexpr uint8_t kLastNumberRowScan = 13;
constexpr uint8_t kAltNumberRowOffset = 118;

}  // namespace

uint8_t alt_character_scan(uint8_t character) {
    for (const KeyRow& row : kKeyRows) {
        for (uint8_t i = 0; row.unshifted[i] != '\0'; ++i) {
            if (row.unshifted[i] == character || row.shifted[i] == character) {
                const uint8_t scan = static_cast<uint8_t>(row.first_scan + i);
                return scan <= kLastNumberRowScan ? static_cast<uint8_t>(scan + kAltNumberRowOffset)
                                                  : scan;
            }
        }
    }
    return 0;
}

uint8_t pc_scan(Key key, unsigned modifiers) {
    const PcKey& pc = kPcKeys[key];
    if (modifiers & (kAlt | kMeta)) {
        return pc.alt;
    }
    if (modifiers & kCtrl) {
        return pc.ctrl;
    }
    if (modifiers & kShift) {
        return pc.shift;
    }
    return pc.plain;
}

}  // namespace posix
