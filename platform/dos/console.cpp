// The console on a PC under DOS: text memory written directly, the cursor and
// scrolling through the video BIOS, keys from the keyboard BIOS, and
// Ctrl-Break through INT 1Bh.
#include "platform/console.h"

#include "platform/dos/bios.h"
#include "platform/dos/dos_console.h"

// Set by the INT 1Bh handler (break_handler.S), cleared by the startup code.
extern "C" volatile uint8_t dos_break_mark;
extern "C" void dos_break_handler();

namespace platform {

namespace {

constexpr uint8_t kBreakVector = 0x1B;

// Text modes the program runs in as they are: 40x25 (0, 1), 80x25 (2, 3) on
// colour adapters and 80x25 (7) on the monochrome one. Anything else, a
// graphics mode above all, becomes mode 3.
constexpr uint8_t kLastColourTextMode = 3;
constexpr uint8_t kMonoTextMode = 7;
constexpr uint8_t kFallbackMode = 3;
constexpr uint8_t kModeNumberMask = 0x7F;  // bit 7 of a mode number: "memory kept"

// Bit 7 of an attribute makes the cell blink (or gives a bright background).
constexpr uint8_t kBlinkBit = 0x80;
constexpr uint8_t kDefaultRows = 25;

// Keys whose character byte is one of these carry only a scan code.
constexpr uint8_t kNoCharacter = 0x00;
constexpr uint8_t kGreyKey = 0xE0;

// A BIOS leaves this word in the keyboard buffer on Ctrl-Break.
constexpr uint16_t kBreakWord = 0x0000;

struct Console {
    uint16_t segment;    // text memory
    uint16_t page_base;  // offset of the active page in text memory
    uint8_t columns;
    uint8_t rows;
    uint8_t attribute;  // the console colours
    uint8_t page;
    uint8_t row;  // the cursor, from 0
    uint8_t column;
    dos::KeyboardFunctions keyboard;
    bool scan_code_waiting;  // the second half of a key that gives no character
    uint8_t scan_code;
    dos::FarPointer old_break_vector;
};

Console console;

uint16_t cell(uint8_t character) {
    return static_cast<uint16_t>(console.attribute << 8 | character);
}

void put(uint16_t index, uint16_t value) {
    dos::poke16(console.segment, static_cast<uint16_t>(console.page_base + index * 2), value);
}

void update_cursor() {
    dos::set_cursor(console.page, console.row, console.column);
}

void line_feed() {
    if (console.row + 1 < console.rows) {
        ++console.row;
        return;
    }
    dos::scroll_up_one(console.attribute, static_cast<uint8_t>(console.rows - 1),
                       static_cast<uint8_t>(console.columns - 1));
}

// Writes `text` at the cursor, wrapping at the right edge like the BIOS's
// teletype output, and ends the line.
void write_text(const char* text) {
    for (; *text != '\0'; ++text) {
        put(static_cast<uint16_t>(console.row * console.columns + console.column),
            cell(static_cast<uint8_t>(*text)));
        if (++console.column == console.columns) {
            console.column = 0;
            line_feed();
        }
    }
    console.column = 0;
    line_feed();
    update_cursor();
}

// The end after Ctrl-Break: what was typed ahead is dropped, "^C" marks the
// break on screen, and the program ends with status 255.
[[noreturn]] void end_on_break() {
    uint16_t key;
    while (dos::key_waiting(console.keyboard.check, key)) {
        dos::take_key(console.keyboard.read);
    }
    write_text("^C");
    dos::console_close();
    dos::exit(255);
}

void check_break() {
    if (dos_break_mark != 0) {
        end_on_break();
    }
}

}  // namespace

void console_clear_screen() {
    const uint16_t cells = static_cast<uint16_t>(console.rows * console.columns);
    for (uint16_t i = 0; i < cells; ++i) {
        put(i, cell(' '));
    }
    console.row = 0;
    console.column = 0;
    update_cursor();
}

void console_write_line(const char* text) {
    write_text(text);
    check_break();
}

uint8_t console_read_key() {
    uint8_t key;
    if (console.scan_code_waiting) {
        console.scan_code_waiting = false;
        key = console.scan_code;
    } else {
        // Poll rather than wait inside the BIOS, so that a Ctrl-Break ends a
        // read that never gets a key.
        uint16_t word;
        for (;;) {
            check_break();
            if (dos::key_waiting(console.keyboard.check, word)) {
                word = dos::take_key(console.keyboard.read);
                if (word != kBreakWord) {
                    break;
                }
            }
        }
        key = static_cast<uint8_t>(word);
        if (key == kNoCharacter || key == kGreyKey) {
            console.scan_code = static_cast<uint8_t>(word >> 8);
            console.scan_code_waiting = true;
            key = 0;
        }
    }
    check_break();
    return key;
}

}  // namespace platform

// Bringing the console up and down: DOS's own, outside the contract.
namespace dos {

using namespace platform;

void console_open() {
    dos::VideoMode video = dos::video_mode();
    uint8_t mode = video.mode & kModeNumberMask;
    if (mode > kLastColourTextMode && mode != kMonoTextMode) {
        dos::set_video_mode(kFallbackMode);
        video = dos::video_mode();
        mode = kFallbackMode;
    }
    console.segment = mode == kMonoTextMode ? dos::kMonoTextSegment : dos::kColourTextSegment;
    console.page_base = dos::peek16(dos::kBiosDataSegment, dos::kBdaPageStart);
    console.columns = video.columns;
    const uint8_t last_row = dos::peek8(dos::kBiosDataSegment, dos::kBdaRowsMinusOne);
    console.rows = last_row == 0 ? kDefaultRows : static_cast<uint8_t>(last_row + 1);
    console.page = video.page;
    console.attribute = static_cast<uint8_t>((dos::read_cell(video.page) >> 8) & ~kBlinkBit);
    const uint16_t position = dos::cursor(video.page);
    console.row = static_cast<uint8_t>(position >> 8);
    console.column = static_cast<uint8_t>(position);

    const bool enhanced =
        (dos::peek8(dos::kBiosDataSegment, dos::kBdaKeyboardFlags3) & dos::kEnhancedKeyboard) != 0;
    console.keyboard = enhanced ? dos::kEnhancedKeyboardFunctions : dos::kOriginalKeyboard;

    console.old_break_vector = dos::interrupt_vector(kBreakVector);
    dos::set_interrupt_vector(
        kBreakVector, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(&dos_break_handler)));
}

void console_close() {
    dos::set_interrupt_vector(kBreakVector, console.old_break_vector);
}

}  // namespace dos
