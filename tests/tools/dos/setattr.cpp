// SETATTR.COM: gives the cell at the cursor a colour attribute, so that a
// test run starts with the colours a program is to keep.
//
//   SETATTR <attribute in hex>
#include <stdint.h>

#include "platform/dos/bios.h"
#include "tests/tools/dos/command_tail.h"

extern "C" int dos_main() {
    tools::CommandTail tail;
    tools::read_command_tail(tail);
    const char* p = tail.text;
    const uint8_t attribute = static_cast<uint8_t>(tools::read_hex(p));

    const dos::VideoMode video = dos::video_mode();
    const uint8_t character = static_cast<uint8_t>(dos::read_cell(video.page));
    // AH=09h: write character AL with attribute BL at the cursor, CX times;
    // the cursor does not move.
    asm volatile("int $0x10" ::"a"(static_cast<uint16_t>(0x0900 | character)),
                 "b"(static_cast<uint16_t>(video.page << 8 | attribute)), "c"(uint16_t{1})
                 : "cc");
    return 0;
}
