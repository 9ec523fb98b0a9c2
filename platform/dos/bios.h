// The BIOS and DOS services that the DOS build uses, as inline functions.
//
// The code is real-mode code compiled by g++ -m16: 32-bit registers with
// size prefixes, DS = ES = SS = the program's segment. Memory outside the
// segment (the BIOS data area, text memory, the interrupt table) is reached
// through FS, which the compiler never uses; ES must never be left changed,
// because the compiler's string instructions rely on ES = DS.
#pragma once

#include <stdint.h>

namespace dos {

// ---------------------------------------------------------------------------
// Far memory

// The BIOS data area and the fields read from it.
constexpr uint16_t kBiosDataSegment = 0x0040;
constexpr uint16_t kBdaPageStart = 0x4E;        // word: offset of the active page in text memory
constexpr uint16_t kBdaCursorPositions = 0x50;  // 8 words: column, row of each page
constexpr uint16_t kBdaBreakFlag = 0x71;        // byte: bit 7 set by Ctrl-Break
constexpr uint16_t kBdaKeyboardHead = 0x1A;     // word: next key to read
constexpr uint16_t kBdaKeyboardTail = 0x1C;     // word: where the next key goes
constexpr uint16_t kBdaRowsMinusOne = 0x84;     // byte: rows on screen - 1 (EGA and later)
constexpr uint16_t kBdaKeyboardFlags3 = 0x96;   // byte: keyboard type and state
constexpr uint8_t kEnhancedKeyboard = 0x10;     // 40:96h bit 4: a 101/102-key keyboard
constexpr uint8_t kBreakFlagBit = 0x80;

// Text memory of the monochrome adapter (mode 7) and of the colour ones.
constexpr uint16_t kMonoTextSegment = 0xB000;
constexpr uint16_t kColourTextSegment = 0xB800;

inline uint8_t peek8(uint16_t segment, uint16_t offset) {
    uint8_t value;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
                 : "=q"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset)));
    return value;
}

inline uint16_t peek16(uint16_t segment, uint16_t offset) {
    uint16_t value;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0"
                 : "=r"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset)));
    return value;
}

inline void poke8(uint16_t segment, uint16_t offset, uint8_t value) {
    asm volatile("movw %w0, %%fs\n\tmovb %1, %%fs:(%2)" ::"r"(segment), "q"(value),
                 "r"(static_cast<uint32_t>(offset)));
}

inline void poke16(uint16_t segment, uint16_t offset, uint16_t value) {
    asm volatile("movw %w0, %%fs\n\tmovw %w1, %%fs:(%2)" ::"r"(segment), "r"(value),
                 "r"(static_cast<uint32_t>(offset)));
}

// ---------------------------------------------------------------------------
// Video (INT 10h)

struct VideoMode {
    uint8_t mode;     // bit 7 may carry the "memory kept" flag of the last mode set
    uint8_t columns;  // character columns
    uint8_t page;     // active display page
};

inline VideoMode video_mode() {
    uint16_t ax;
    uint16_t bx;
    asm volatile("int $0x10" : "=a"(ax), "=b"(bx) : "a"(uint16_t{0x0F00}));  // get video mode
    return VideoMode{static_cast<uint8_t>(ax), static_cast<uint8_t>(ax >> 8),
                     static_cast<uint8_t>(bx >> 8)};
}

// Some BIOSes destroy BP in the long mode-set code (as in the scroll below),
// hence the save.
inline void set_video_mode(uint8_t mode) {
    uint16_t ax = mode;  // AH=00h: set video mode AL
    asm volatile("pushl %%ebp\n\tint $0x10\n\tpopl %%ebp" : "+a"(ax)::"cc");
}

// The character and attribute at the cursor of `page`.
inline uint16_t read_cell(uint8_t page) {
    uint16_t ax = 0x0800;  // AH=08h: read character and attribute at cursor
    asm volatile("int $0x10" : "+a"(ax) : "b"(static_cast<uint16_t>(page << 8)));
    return ax;
}

// The cursor of `page`: row in the high byte, column in the low byte.
inline uint16_t cursor(uint8_t page) {
    uint16_t ax = 0x0300;  // AH=03h: read cursor position and shape
    uint16_t cx;
    uint16_t dx;
    asm volatile("int $0x10"
                 : "+a"(ax), "=c"(cx), "=d"(dx)
                 : "b"(static_cast<uint16_t>(page << 8)));
    return dx;
}

inline void set_cursor(uint8_t page, uint8_t row, uint8_t column) {
    uint16_t ax = 0x0200;  // AH=02h: set cursor position
    asm volatile("int $0x10"
                 : "+a"(ax)
                 : "b"(static_cast<uint16_t>(page << 8)),
                   "d"(static_cast<uint16_t>(row << 8 | column)));
}

// Moves the whole screen up one row; the new bottom row is blank in
// `attribute`. Some BIOSes destroy BP in this call, hence the save.
inline void scroll_up_one(uint8_t attribute, uint8_t bottom_row, uint8_t right_column) {
    uint16_t ax = 0x0601;  // AH=06h: scroll window up, AL=1 row
    asm volatile("pushl %%ebp\n\tint $0x10\n\tpopl %%ebp"
                 : "+a"(ax)
                 : "b"(static_cast<uint16_t>(attribute << 8)), "c"(uint16_t{0}),
                   "d"(static_cast<uint16_t>(bottom_row << 8 | right_column))
                 : "cc");
}

// ---------------------------------------------------------------------------
// Keyboard (INT 16h)

// The functions of one keyboard interface: the original (00h/01h) or the
// enhanced one (10h/11h), which also delivers F11, F12 and the grey keys.
struct KeyboardFunctions {
    uint8_t read;   // wait for a key and take it out of the buffer
    uint8_t check;  // look at the next key without taking it
};
constexpr KeyboardFunctions kOriginalKeyboard{0x00, 0x01};
constexpr KeyboardFunctions kEnhancedKeyboardFunctions{0x10, 0x11};

// True if a key is waiting; `key` is then its scan code (high byte) and
// character (low byte). The key stays in the buffer.
inline bool key_waiting(uint8_t check_function, uint16_t& key) {
    bool empty;
    uint16_t ax = static_cast<uint16_t>(check_function << 8);
    asm volatile("int $0x16" : "=@ccz"(empty), "+a"(ax));
    key = ax;
    return !empty;
}

inline uint16_t take_key(uint8_t read_function) {
    uint16_t ax = static_cast<uint16_t>(read_function << 8);
    asm volatile("int $0x16" : "+a"(ax)::"cc");
    return ax;
}

// ---------------------------------------------------------------------------
// DOS (INT 21h)

struct FarPointer {
    uint16_t offset;
    uint16_t segment;
};

inline FarPointer interrupt_vector(uint8_t number) {
    FarPointer vector;
    uint16_t ax = static_cast<uint16_t>(0x3500 | number);  // AH=35h: get vector -> ES:BX
    asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %1\n\tpopw %%es"
                 : "=b"(vector.offset), "=r"(vector.segment), "+a"(ax));
    return vector;
}

// Points the vector at `offset` in this program's segment.
inline void set_interrupt_vector(uint8_t number, uint16_t offset) {
    uint16_t ax = static_cast<uint16_t>(0x2500 | number);  // AH=25h: set vector to DS:DX
    asm volatile("int $0x21" : "+a"(ax) : "d"(offset) : "memory");
}

inline void set_interrupt_vector(uint8_t number, FarPointer vector) {
    uint16_t ax = static_cast<uint16_t>(0x2500 | number);  // AH=25h: set vector to DS:DX
    asm volatile("pushw %%ds\n\tmovw %w2, %%ds\n\tint $0x21\n\tpopw %%ds"
                 : "+a"(ax)
                 : "d"(vector.offset), "r"(vector.segment)
                 : "memory");
}

[[noreturn]] inline void exit(uint8_t status) {
    // AH=4Ch: terminate with return code AL
    asm volatile("int $0x21" ::"a"(static_cast<uint16_t>(0x4C00 | status)));
    __builtin_unreachable();
}

}  // namespace dos
