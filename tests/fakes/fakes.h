// Test doubles for the platform: a scripted console with a text screen, and
// ports that reach a speaker model and log every access.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/pc_speaker/speaker_model.h"

namespace fake {

// ---- console ---------------------------------------------------------------

// What the screen held when a read began.
struct Snapshot {
    std::vector<std::string> rows;  // 1-based in use: rows[0] is row 1, trailing blanks trimmed
    int cursor_row;                 // 1-based
    int cursor_col;                 // 1-based
    bool sounding;                  // the speaker, as the read began
    uint32_t divisor;
};

class Console {
  public:
    static constexpr int kRows = 25;
    static constexpr int kCols = 80;

    // A fresh screen, filled with `fill` (the program must clear it), and no keys.
    static void reset(char fill = '#');

    // Keys waiting in the type-ahead, in order.
    static void type(const std::vector<uint8_t>& keys);
    static void type(const std::string& keys);
    static void type_repeated(uint8_t key, int times);

    // Marks a Ctrl-Break while read number `read` (0 = the title wait) waits.
    static void break_during_read(int read);

    static const std::string& row(int row);  // 1-based, trailing blanks trimmed
    static int cursor_row();
    static int cursor_col();
    static int reads();  // the reads the program made
    static const std::vector<Snapshot>& snapshots();
};

// Runs the program on the fake console and returns its exit status. A run
// that reads past the scripted keys ends with status -1.
int run_program();

// ---- ports -----------------------------------------------------------------

struct PortAccess {
    bool write;
    uint16_t port;
    uint8_t value;
    bool operator==(const PortAccess& other) const {
        return write == other.write && port == other.port && value == other.value;
    }
};

inline PortAccess in(uint16_t port, uint8_t value) {
    return {false, port, value};
}
inline PortAccess out(uint16_t port, uint8_t value) {
    return {true, port, value};
}

// The speaker behind the ports, and the log of accesses since clear_log().
pc_speaker::SpeakerModel& speaker();
void reset_speaker();
std::vector<PortAccess>& port_log();
void clear_log();

}  // namespace fake
