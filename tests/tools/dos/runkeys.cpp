// RUNKEYS.COM: runs a program under a script of keys and events, and
// records what the screen and the machine look like on the way.
//
//   RUNKEYS [/O] PROGRAM.COM
//
// The script is SCRIPT.BIN in the current folder: three bytes an item, an
// operation letter and a 16-bit little-endian value:
//   K key   the next key the program reads (scan code high, character low)
//   D       write a dump at the program's next keyboard call (a read that
//           would wait)
//   B       a Ctrl-Break at the program's next keyboard call, as a BIOS
//           delivers it: the keyboard buffer emptied, a 0000h word stored in
//           it, bit 7 of 40:71h set, INT 1Bh called
//   W n     a Ctrl-Break at the n-th set-cursor call (INT 10h AH=02h) from
//           here on, so in the middle of the program's output
//   S       write a dump, then wait for a real key from the keyboard; the
//           program sees no key meanwhile. The test driver waits for the
//           dump, does what it must (start a sound capture), and types a key.
//   E       the items after it wait for the program's end
// The runner hooks INT 16h and INT 10h while the program runs, and passes
// every call it does not answer on to the BIOS, so that a key that the
// script does not give (the 0000h of a Ctrl-Break) comes from the real
// buffer. After the program's end, what is left of the script runs: its D
// and S items, which keep the machine as the program left it (the speaker
// sounding, or not) for as long as the driver wants.
//
// Before the program starts, the memory it will get is filled with a
// pattern and the upper halves of ESP are set, as a program run before it
// could have left them.
//
// Dumps: START.BIN before the program, D0.BIN, D1.BIN ... during it, END.BIN
// after it. Each is a 32-byte header (see Dump) followed by the text memory
// of the active page, two bytes a cell. The return code also goes to RC.TXT
// in decimal. /O clears the BIOS's "enhanced keyboard" flag (40:96h bit 4)
// for the run, to make the program use the original keyboard functions.
#include <stddef.h>
#include <stdint.h>

#include "platform/dos/bios.h"
#include "tests/tools/dos/command_tail.h"
#include "tests/tools/dos/dos_files.h"

namespace {

// Registers as the hook entry (hooks.S) saves them: PUSHAD, then DS, ES.
struct HookRegisters {
    uint16_t es;
    uint16_t ds;
    uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
};

enum Answer : uint8_t {
    kPassOn = 0,       // on to the BIOS
    kReturnKey = 1,    // back to the caller, ZF clear: a key is there
    kReturnNoKey = 2,  // back to the caller, ZF set: no key
};

struct __attribute__((packed)) Dump {
    uint8_t mode;
    uint8_t columns;
    uint8_t rows;
    uint8_t page;
    uint8_t cursor_row;
    uint8_t cursor_column;
    uint16_t cell_at_cursor;  // INT 10h AH=08h: character low, attribute high
    dos::FarPointer break_vector;
    uint8_t port61;
    uint8_t break_flag;  // 40:71h
    uint16_t text_segment;
    uint16_t page_start;
    uint16_t keyboard_calls[4];  // functions 00h, 01h, 10h, 11h
    uint16_t script_left;        // items not yet used
    uint8_t return_code;
    uint8_t termination_type;  // 0 normal, 1 Ctrl-C, 2 critical error, 3 resident
    uint16_t runner_segment;
};
static_assert(sizeof(Dump) == 32, "the dump header is 32 bytes");

struct Item {
    uint8_t op;
    uint8_t low;
    uint8_t high;
    uint16_t value() const { return static_cast<uint16_t>(high << 8 | low); }
};

constexpr uint16_t kMaxItems = 256;
constexpr uint8_t kBreakVector = 0x1B;
constexpr uint8_t kVideoVector = 0x10;
constexpr uint8_t kKeyboardVector = 0x16;
constexpr uint16_t kPortSystemControl = 0x61;
constexpr uint16_t kBdaBufferStart = 0x80;  // word: first byte of the keyboard buffer
constexpr uint16_t kBdaBufferEnd = 0x82;    // word: one past its last byte
constexpr uint16_t kPspFcb1 = 0x5C;
constexpr uint16_t kPspFcb2 = 0x6C;
constexpr uint16_t kKeptParagraphs = 0x1000;    // the runner keeps its 64 KiB segment
constexpr uint16_t kSoiledParagraphs = 0x2000;  // 128 KiB: the program's segment and more

Item script[kMaxItems];
uint16_t script_length;
uint16_t script_position;
bool armed;  // the program runs
uint16_t break_countdown;
uint8_t next_dump;
uint16_t keyboard_calls[4];
dos::FarPointer in_dos_flag;
uint8_t return_code;
uint8_t termination_type;
char program[80];

// The vectors the hooks replaced; hooks.S passes calls on through them.
extern "C" dos::FarPointer runner_old_int16;
extern "C" dos::FarPointer runner_old_int10;
extern "C" uint16_t hook_stack_segment;
extern "C" void runner_int16_entry();
extern "C" void runner_int10_entry();
extern "C" uint16_t runner_exec(const char* path, void* parameter_block);

// The BIOS's own keyboard functions, past the hook.
uint16_t bios_keyboard(uint16_t ax, bool& empty) {
    asm volatile("pushfw\n\tlcallw *%%cs:runner_old_int16" : "+a"(ax), "=@ccz"(empty) : : "memory");
    return ax;
}

void wait_for_real_key() {
    bool empty = true;
    while (empty) {
        bios_keyboard(0x0100, empty);  // AH=01h: is a key there?
    }
    bios_keyboard(0x0000, empty);  // AH=00h: take it
}

bool inside_dos() {
    return in_dos_flag.segment != 0 && dos::peek8(in_dos_flag.segment, in_dos_flag.offset) != 0;
}

uint16_t code_segment() {
    uint16_t cs;
    asm("movw %%cs, %0" : "=r"(cs));
    return cs;
}

uint8_t port_in(uint16_t port) {
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void write_dump(const char* path) {
    const dos::VideoMode video = dos::video_mode();
    const uint8_t last_row = dos::peek8(dos::kBiosDataSegment, dos::kBdaRowsMinusOne);
    Dump dump{};
    dump.mode = video.mode;
    dump.columns = video.columns;
    dump.rows = last_row == 0 ? 25 : static_cast<uint8_t>(last_row + 1);
    dump.page = video.page;
    const uint16_t position = dos::cursor(video.page);
    dump.cursor_row = static_cast<uint8_t>(position >> 8);
    dump.cursor_column = static_cast<uint8_t>(position);
    dump.cell_at_cursor = dos::read_cell(video.page);
    dump.break_vector.offset = dos::peek16(0, kBreakVector * 4);
    dump.break_vector.segment = dos::peek16(0, kBreakVector * 4 + 2);
    dump.port61 = port_in(kPortSystemControl);
    dump.break_flag = dos::peek8(dos::kBiosDataSegment, dos::kBdaBreakFlag);
    dump.text_segment = (video.mode & 0x7F) == 7 ? dos::kMonoTextSegment : dos::kColourTextSegment;
    dump.page_start = dos::peek16(dos::kBiosDataSegment, dos::kBdaPageStart);
    for (int i = 0; i < 4; ++i) {
        dump.keyboard_calls[i] = keyboard_calls[i];
    }
    dump.script_left = static_cast<uint16_t>(script_length - script_position);
    dump.return_code = return_code;
    dump.termination_type = termination_type;
    dump.runner_segment = code_segment();

    const uint16_t handle = dos::create_file(path);
    if (handle == dos::kNoFile) {
        return;
    }
    dos::write_file(handle, &dump, sizeof dump);
    dos::write_file_far(handle, dump.text_segment, dump.page_start,
                        static_cast<uint16_t>(dump.rows * dump.columns * 2));
    dos::close_file(handle);
}

void write_numbered_dump() {
    char path[] = "D0.BIN";
    path[1] = static_cast<char>('0' + next_dump % 10);
    ++next_dump;
    write_dump(path);
}

// Ctrl-Break as the BIOS keyboard interrupt delivers it.
void inject_break() {
    const uint16_t tail = dos::peek16(dos::kBiosDataSegment, dos::kBdaKeyboardTail);
    dos::poke16(dos::kBiosDataSegment, dos::kBdaKeyboardHead, tail);  // type-ahead gone
    dos::poke16(dos::kBiosDataSegment, tail, 0x0000);
    uint16_t next = static_cast<uint16_t>(tail + 2);
    if (next >= dos::peek16(dos::kBiosDataSegment, kBdaBufferEnd)) {
        next = dos::peek16(dos::kBiosDataSegment, kBdaBufferStart);
    }
    dos::poke16(dos::kBiosDataSegment, dos::kBdaKeyboardTail, next);
    dos::poke8(dos::kBiosDataSegment, dos::kBdaBreakFlag,
               static_cast<uint8_t>(dos::peek8(dos::kBiosDataSegment, dos::kBdaBreakFlag) |
                                    dos::kBreakFlagBit));
    asm volatile("int $0x1b" ::: "memory");
}

// Runs the script's items up to the next key. `running`: the program is
// there to take Ctrl-Breaks and keys.
void run_events(bool running) {
    while (script_position < script_length) {
        const Item& item = script[script_position];
        if ((item.op == 'K' || item.op == 'E') && running) {
            return;
        }
        ++script_position;
        if (item.op == 'D') {
            write_numbered_dump();
        } else if (item.op == 'S') {
            write_numbered_dump();
            wait_for_real_key();
        } else if (item.op == 'B' && running) {
            inject_break();
        } else if (item.op == 'W' && running) {
            break_countdown = item.value();
        }
    }
}

// DOS does not clear the memory it gives a program. Memory that nothing has
// used yet is zero in DOSBox, which would hide a program that counts on it:
// the memory the program will get is filled with a pattern first.
void soil_free_memory() {
    uint16_t bx = 0xFFFF;
    bool failed;
    uint16_t ax = 0x4800;  // AH=48h: allocate BX paragraphs; fails, BX = the most there is
    asm volatile("int $0x21" : "+a"(ax), "+b"(bx), "=@ccc"(failed)::"memory");
    ax = 0x4800;
    asm volatile("int $0x21" : "+a"(ax), "+b"(bx), "=@ccc"(failed)::"memory");
    if (failed) {
        return;
    }
    const uint16_t block = ax;
    for (uint16_t segment = block; segment - block < bx && segment - block < kSoiledParagraphs;
         segment = static_cast<uint16_t>(segment + 0x1000)) {
        // 32 Ki words of A5A5h from segment:0000.
        uint16_t words = 0x8000;
        asm volatile("pushw %%es\n\tmovw %w1, %%es\n\txorl %%edi, %%edi\n\trep stosw\n\tpopw %%es"
                     : "+c"(words)
                     : "r"(segment), "a"(uint16_t{0xA5A5})
                     : "edi", "memory");
    }
    ax = 0x4900;  // AH=49h: free the block at ES
    asm volatile("pushw %%es\n\tmovw %w1, %%es\n\tint $0x21\n\tpopw %%es"
                 : "+a"(ax)
                 : "r"(block)
                 : "cc", "memory");
}

void load_script() {
    const uint16_t handle = dos::open_file("SCRIPT.BIN");
    if (handle == dos::kNoFile) {
        return;
    }
    script_length = dos::read_file(handle, script, sizeof script) / sizeof(Item);
    dos::close_file(handle);
}

void install(uint8_t number, void (*entry)(), dos::FarPointer& old) {
    old = dos::interrupt_vector(number);
    dos::set_interrupt_vector(number, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(entry)));
}

// Reads the options and the program's name from the command tail.
bool parse_command_line(bool& original_keyboard) {
    tools::CommandTail tail;
    tools::read_command_tail(tail);
    const char* p = tools::skip_spaces(tail.text);
    while (p[0] == '/' && p[1] != '\0') {
        original_keyboard = original_keyboard || (p[1] | 0x20) == 'o';
        p = tools::skip_spaces(p + 2);
    }
    size_t used = 0;
    for (; *p != '\0' && *p != ' ' && used + 1 < sizeof program; ++p) {
        program[used++] = *p;
    }
    program[used] = '\0';
    return used != 0;
}

void write_return_code() {
    char text[5];
    uint8_t value = return_code;
    text[0] = static_cast<char>('0' + value / 100);
    text[1] = static_cast<char>('0' + value / 10 % 10);
    text[2] = static_cast<char>('0' + value % 10);
    text[3] = '\r';
    text[4] = '\n';
    const char* start = text;
    while (start < text + 2 && *start == '0') {
        ++start;
    }
    const uint16_t handle = dos::create_file("RC.TXT");
    if (handle != dos::kNoFile) {
        dos::write_file(handle, start, static_cast<uint16_t>(text + 5 - start));
        dos::close_file(handle);
    }
}

struct __attribute__((packed)) ExecBlock {
    uint16_t environment;  // 0: a copy of the runner's
    dos::FarPointer tail;
    dos::FarPointer fcb1;
    dos::FarPointer fcb2;
};

const char kEmptyTail[] = "\x00\r";

}  // namespace

extern "C" uint8_t runner_int16(HookRegisters* registers) {
    const uint8_t function = static_cast<uint8_t>(registers->eax >> 8);
    const bool read = function == 0x00 || function == 0x10;
    const bool check = function == 0x01 || function == 0x11;
    if (!armed || inside_dos() || !(read || check)) {
        return kPassOn;
    }
    ++keyboard_calls[(function >> 4) * 2 + (check ? 1 : 0)];
    run_events(true);
    if (script_position < script_length && script[script_position].op == 'K') {
        registers->eax = (registers->eax & 0xFFFF0000u) | script[script_position].value();
        if (read) {
            ++script_position;
        }
        return kReturnKey;
    }
    return kPassOn;
}

extern "C" uint8_t runner_int10(HookRegisters* registers) {
    const uint8_t function = static_cast<uint8_t>(registers->eax >> 8);
    if (armed && !inside_dos() && function == 0x02 && break_countdown != 0 &&
        --break_countdown == 0) {
        inject_break();
    }
    return kPassOn;
}

extern "C" int dos_main() {
    bool original_keyboard = false;
    if (!parse_command_line(original_keyboard)) {
        return 1;
    }
    load_script();

    // Give back what the runner does not need, so that the program fits.
    const uint16_t psp = dos::data_segment();
    asm volatile("int $0x21" ::"a"(uint16_t{0x4A00}), "b"(kKeptParagraphs) : "cc", "memory");

    uint16_t es;
    uint16_t bx;
    asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %0\n\tpopw %%es"  // AH=34h: InDOS flag
                 : "=r"(es), "=b"(bx)
                 : "a"(uint16_t{0x3400}));
    in_dos_flag = dos::FarPointer{bx, es};

    soil_free_memory();
    write_dump("START.BIN");
    hook_stack_segment = code_segment();
    install(kKeyboardVector, runner_int16_entry, runner_old_int16);
    install(kVideoVector, runner_int10_entry, runner_old_int10);

    const uint8_t keyboard_flags = dos::peek8(dos::kBiosDataSegment, dos::kBdaKeyboardFlags3);
    if (original_keyboard) {
        dos::poke8(dos::kBiosDataSegment, dos::kBdaKeyboardFlags3,
                   static_cast<uint8_t>(keyboard_flags & ~dos::kEnhancedKeyboard));
    }

    ExecBlock block{};
    block.tail =
        dos::FarPointer{static_cast<uint16_t>(reinterpret_cast<uintptr_t>(kEmptyTail)), psp};
    block.fcb1 = dos::FarPointer{kPspFcb1, psp};
    block.fcb2 = dos::FarPointer{kPspFcb2, psp};
    while (script_position < script_length && script[script_position].op == 'W') {
        break_countdown = script[script_position++].value();
    }
    armed = true;
    const uint16_t error = runner_exec(program, &block);
    armed = false;

    dos::poke8(dos::kBiosDataSegment, dos::kBdaKeyboardFlags3, keyboard_flags);
    dos::set_interrupt_vector(kVideoVector, runner_old_int10);
    dos::set_interrupt_vector(kKeyboardVector, runner_old_int16);

    uint16_t ax = 0x4D00;  // AH=4Dh: return code of the child
    asm volatile("int $0x21" : "+a"(ax)::"cc");
    return_code = error != 0 ? 0xFF : static_cast<uint8_t>(ax);
    termination_type = error != 0 ? 0xFF : static_cast<uint8_t>(ax >> 8);
    write_dump("END.BIN");
    write_return_code();
    run_events(false);
    return error != 0 ? 2 : 0;
}
