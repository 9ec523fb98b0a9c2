/*
 * Plays the console for a program under test: writes go to a 25 by 80 character grid, reads take
 * scripted keys, and both share one global state. A test calls Console::reset(), queues keys, then
 * calls run_program(), which sets the jump target that end_program() needs. A read first records a
 * snapshot, then advances the speaker model, then either handles a break or hands out a key. A
 * break or an empty key queue leaves the program by longjmp() instead of returning.
 */
#include <setjmp.h>

#include <deque>
#include <utility>

#include "fakes.h"
#include "platform/console.h"
#include "tone/program.h"

namespace fake {

namespace {

struct State {
    char cells[Console::kRows][Console::kCols];
    int row = 0;  // 0-based
    int col = 0;
    std::deque<uint8_t> keys;
    int reads = 0;
    int break_read = -1;
    bool break_marked = false;
    std::vector<Snapshot> snapshots;
    mutable std::string row_text;
    jmp_buf end;
};

State state;

// Ticks of the timer clock that pass while the program waits for a key, so
// that retunes take effect in the speaker model between keys.
constexpr uint64_t kTicksPerKey = 5000;

// longjmp() carries the exit status shifted, since setjmp() gives 0 for the
// first return and a status may be 0 or negative.
constexpr int kStatusShift = 1000;

[[noreturn]] void end_program(int status) {
    longjmp(state.end, status + kStatusShift);
}

std::string trimmed_row(int r) {
    std::string text(state.cells[r], Console::kCols);
    // On a blank row find_last_not_of() gives npos, and npos + 1 wraps to 0, so the whole text is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

void newline() {
    state.col = 0;
    if (state.row + 1 < Console::kRows) {
        ++state.row;
        return;
    }
    for (int r = 1; r < Console::kRows; ++r) {
        for (int c = 0; c < Console::kCols; ++c) {
            state.cells[r - 1][c] = state.cells[r][c];
        }
    }
    for (int c = 0; c < Console::kCols; ++c) {
        state.cells[Console::kRows - 1][c] = ' ';
    }
}

void put_text(const char* text) {
    for (; *text != '\0'; ++text) {
        state.cells[state.row][state.col] = *text;
        // A text of exactly 80 characters wraps here and still gets the closing newline, so one
        // written from row 1 leaves the cursor on row 3.
        if (++state.col == Console::kCols) {
            newline();
        }
    }
    newline();
}

// The console's answer to a marked break: type-ahead gone, "^C", status 255.
[[noreturn]] void end_with_break() {
    state.keys.clear();
    put_text("^C");
    end_program(255);
}

}  // namespace

// Leaves the speaker model and the port log alone; reset_speaker() handles those.
void Console::reset(char fill) {
    for (auto& r : state.cells) {
        for (char& c : r) {
            c = fill;
        }
    }
    state.row = 0;
    state.col = 0;
    state.keys.clear();
    state.reads = 0;
    state.break_read = -1;
    state.break_marked = false;
    state.snapshots.clear();
}

void Console::type(const std::vector<uint8_t>& keys) {
    state.keys.insert(state.keys.end(), keys.begin(), keys.end());
}
void Console::type(const std::string& keys) {
    state.keys.insert(state.keys.end(), keys.begin(), keys.end());
}
void Console::type_repeated(uint8_t key, int times) {
    state.keys.insert(state.keys.end(), static_cast<size_t>(times), key);
}
void Console::break_during_read(int read) {
    state.break_read = read;
}

// The reference is to one shared string that the next call overwrites, so copy the text before
// asking for another row.
const std::string& Console::row(int row) {
    state.row_text = trimmed_row(row - 1);
    return state.row_text;
}
int Console::cursor_row() {
    return state.row + 1;
}
int Console::cursor_col() {
    return state.col + 1;
}
int Console::reads() {
    return state.reads;
}
const std::vector<Snapshot>& Console::snapshots() {
    return state.snapshots;
}

int run_program() {
    // A status of -1 travels as 999 and 255 as 1255, so neither is taken for the first return.
    const int ended = setjmp(state.end);
    if (ended != 0) {
        return ended - kStatusShift;
    }
    return tone::run();
}

}  // namespace fake

namespace platform {

using fake::state;

void console_clear_screen() {
    for (auto& r : state.cells) {
        for (char& c : r) {
            c = ' ';
        }
    }
    state.row = 0;
    state.col = 0;
}

void console_write_line(const char* text) {
    fake::put_text(text);
    if (state.break_marked) {
        fake::end_with_break();
    }
}

uint8_t console_read_key() {
    // The snapshot's strings must be gone before a break longjmp()s away.
    {
        fake::Snapshot shot;
        for (int r = 0; r < fake::Console::kRows; ++r) {
            shot.rows.push_back(fake::trimmed_row(r));
        }
        shot.cursor_row = state.row + 1;
        shot.cursor_col = state.col + 1;
        shot.sounding = fake::speaker().sounding();
        shot.divisor = fake::speaker().divisor();
        state.snapshots.push_back(std::move(shot));
    }

    // Runs after the snapshot, so the recorded speaker state is from before these ticks.
    fake::speaker().run(fake::kTicksPerKey, [](uint64_t, bool) {});
    // Compares the count before this read: 0 matches the first read, the initial -1 matches none,
    // and an interrupted read is still counted.
    if (state.reads++ == state.break_read) {
        state.break_marked = true;
    }
    if (state.break_marked) {
        fake::end_with_break();
    }
    if (state.keys.empty()) {
        fake::end_program(-1);  // ran out of keys
    }
    const uint8_t key = state.keys.front();
    state.keys.pop_front();
    return key;
}

}  // namespace platform
