// SETMODE.COM: sets a video mode before a test run, and fills the screen of
// a text mode, so that a test sees which cells a program's clear reaches.
//
//   SETMODE <mode in hex> [F]
//
// F loads the 8x8 font after the mode set (INT 10h AX=1112h), which gives 50
// rows on a VGA (43 on an EGA). The cursor ends at the top left.
#include <stdint.h>

#include "platform/dos/bios.h"
#include "tests/tools/dos/command_tail.h"

namespace {

constexpr uint16_t kFillCell = 0x07B1;  // a shaded block, light grey on black

}  // namespace

extern "C" int dos_main() {
    tools::CommandTail tail;
    tools::read_command_tail(tail);
    const char* p = tail.text;
    const uint8_t mode = static_cast<uint8_t>(tools::read_hex(p));
    const bool small_font = (*tools::skip_spaces(p) | 0x20) == 'f';

    dos::set_video_mode(mode);
    if (small_font) {
        // AX=1112h: load the ROM's 8x8 font into block 0 (BL=0) and
        // recalculate the rows.
        asm volatile("int $0x10" ::"a"(uint16_t{0x1112}), "b"(uint16_t{0}) : "cc");
    }
    const dos::VideoMode video = dos::video_mode();
    const uint8_t number = video.mode & 0x7F;
    if (number <= 3 || number == 7) {
        const uint8_t last_row = dos::peek8(dos::kBiosDataSegment, dos::kBdaRowsMinusOne);
        const uint16_t rows = last_row == 0 ? 25 : last_row + 1;
        const uint16_t segment = number == 7 ? dos::kMonoTextSegment : dos::kColourTextSegment;
        for (uint16_t i = 0; i < rows * video.columns; ++i) {
            dos::poke16(segment, static_cast<uint16_t>(i * 2), kFillCell);
        }
    }
    dos::set_cursor(video.page, 0, 0);
    return 0;
}
