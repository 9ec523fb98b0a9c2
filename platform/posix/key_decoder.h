// Turns the bytes a terminal sends for the keyboard into the keys a PC
// keyboard gives: 8-bit characters, and for keys that give no character a 0
// followed by the key's PC scan code.
//
// The decoder is pure: bytes and the time they arrived go in, keys come out.
// It never reads a file descriptor, so it is tested and fuzzed without a
// terminal. Time matters for one reason only: a lone ESC and the ESC that
// opens a sequence (or stands for Alt) look alike until 50 ms pass with no
// further byte.
//
// What it understands:
// - the function keys, arrows, Home, End, PgUp, PgDn, Ins, Del and Shift-Tab
//   as xterm, VTE, tmux, the Linux console and rxvt send them, in their SS3
//   and CSI forms, with xterm's modifier parameter and rxvt's $ ^ @ suffixes;
//   Shift, Ctrl and Alt give the codes of the PC's enhanced keyboard;
// - ESC followed by a key within 50 ms as Alt with that key;
// - UTF-8, one character a key, as its code page 437 character; a character
//   that code page lacks, and every malformed sequence, gives kPlaceholder;
// - Backspace (7Fh) as 8, and the 0 byte (Ctrl-Space) as the PC's 0 then 3.
// A sequence it does not know is consumed whole and gives nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace posix {

class KeyDecoder {
  public:
    // How long an ESC waits for the rest of a sequence.
    static constexpr uint64_t kEscapeWaitMs = 50;
    // deadline() when nothing waits for more bytes.
    static constexpr uint64_t kNoDeadline = UINT64_MAX;
    // The character for text that code page 437 cannot show, and for
    // malformed UTF-8.
    static constexpr uint8_t kPlaceholder = '?';
    // Keys waiting to be popped. Like the PC's keyboard buffer, a full queue
    // drops further keys; a 0 and its scan code go in together or not at all.
    static constexpr size_t kQueueSize = 512;

    // Takes one byte that arrived at `now_ms` (a monotonic clock). A partial
    // sequence whose deadline has passed is settled first.
    void feed(uint8_t byte, uint64_t now_ms);

    // When a partial sequence must be settled, or kNoDeadline.
    uint64_t deadline() const;

    // Settles a partial sequence once its deadline has come: a lone ESC
    // becomes the ESC key, ESC [ and ESC O become Alt+[ and Alt+O, anything
    // longer is dropped.
    void timeout(uint64_t now_ms);

    // Takes the oldest key; false when there is none.
    bool pop(uint8_t& key);
    bool empty() const { return count_ == 0; }

    // Forgets every queued key and any partial sequence.
    void clear();

  private:
    enum class State : uint8_t {
        kGround,
        kEscape,   // ESC seen (alt_: ESC ESC seen)
        kCsi,      // ESC [
        kSs3,      // ESC O
        kLinuxFn,  // ESC [ [, the Linux console's F1-F5
        kUtf8,     // inside a UTF-8 character
        kBadUtf8,  // swallowing the rest of a malformed UTF-8 character
    };

    static constexpr int kMaxParams = 4;

    void step(uint8_t byte);
    bool step_escape(uint8_t byte);
    bool step_sequence(uint8_t byte);
    bool step_linux_fn(uint8_t byte);
    bool step_utf8(uint8_t byte);
    void start_utf8(uint8_t lead, bool drop);
    void settle();

    void start_sequence(State state);
    void dispatch_csi(uint8_t final_byte);
    void dispatch_ss3(uint8_t final_byte);
    void alt_key(uint8_t byte);
    void abandon_introducer();

    void push(uint8_t key);
    void push_scan(uint8_t scan);

    State state_ = State::kGround;
    uint64_t last_ms_ = 0;  // when the partial sequence last grew

    // ESC sequences. alt_ marks a sequence opened by a second ESC (rxvt's
    // Alt); empty_ marks an introducer with nothing after it yet.
    bool alt_ = false;
    bool empty_ = true;
    bool unknown_ = false;  // private markers, intermediates, too many parameters
    uint8_t param_count_ = 0;
    uint16_t params_[kMaxParams] = {};

    // UTF-8: the code point so far, the bytes still to come, the range the
    // next byte must fall in, and whether the character is to be dropped.
    uint32_t code_point_ = 0;
    uint8_t utf8_needed_ = 0;
    uint8_t utf8_low_ = 0;
    uint8_t utf8_high_ = 0;
    bool utf8_drop_ = false;

    uint8_t queue_[kQueueSize] = {};
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace posix
