// The PC's keyboard as its BIOS reports keys: the scan codes of the keys
// that give no character, and of Alt with a character key. The terminal's
// key decoder turns what a terminal sends into these.
#pragma once

#include <stdint.h>

namespace posix {

// The PC's enhanced keyboard, as its BIOS reports keys: a key that gives no
// character arrives as a 0 and then the code below. Of several modifiers
// held together, Alt counts first, then Ctrl, then Shift, as in the BIOS. A
// 0 entry means the combination gives nothing (or, in the plain column, that
// the plain key is a character).
enum Key : uint8_t {
    kF1,
    kF2,
    kF3,
    kF4,
    kF5,
    kF6,
    kF7,
    kF8,
    kF9,
    kF10,
    kF11,
    kF12,
    kUp,
    kDown,
    kRight,
    kLeft,
    kHome,
    kEnd,
    kPageUp,
    kPageDown,
    kInsert,
    kDel,
    kCenter,  // keypad 5 with Num Lock off
    kTabKey,
    kEnterKey,
    kBackspaceKey,
};

// Modifiers held with a key, as bits.
enum Modifier : uint8_t {
    kShift = 1,
    kAlt = 2,
    kCtrl = 4,
    kMeta = 8,  // xterm's Meta, which the PC does not have: taken as Alt
};

// The second half of the PC's two-part Ctrl-Space, and its Backspace key.
constexpr uint8_t kCtrlSpaceScan = 3;
constexpr uint8_t kBackspaceCharacter = 8;

// The scan code of `key` with `modifiers` held; 0 when the combination
// gives nothing on the PC.
uint8_t pc_scan(Key key, unsigned modifiers);

// The scan code Alt gives with the key that types `character` on the US
// layout, whatever Shift does; 0 for a character no key types.
uint8_t alt_character_scan(uint8_t character);

}  // namespace posix
