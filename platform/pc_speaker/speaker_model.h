// A model of timer channel 2 and port 61h, exact to the timer tick.
//
// Port writes and reads happen at the model's present time; run() moves the
// clock forward and reports every change of the speaker's level at the tick
// where it happens. The model makes no sound: the Linux speaker service
// renders its output, and the tests inspect it.
//
// Counter 2 in mode 3 (square wave), as the 8254 does it:
// - A control word sets OUT2 high and stops the counter until a whole count
//   has been written. The count is taken on the next clock and counting
//   starts there.
// - A count N (0 means 65536) holds OUT2 high for ceil(N/2) ticks and low for
//   floor(N/2) ticks, so an odd count has the longer half high.
// - A count written while the counter runs waits for the end of the current
//   half-cycle: the tone retunes with no restart and no phase jump.
// - GATE2 low stops the counter and forces OUT2 high; GATE2 rising reloads
//   the count on the next clock and starts a new high half.
// The speaker sounds OUT2 AND the data bit of port 61h. Port 61h reads back
// the bits written to it (0 to 3) and OUT2 in bit 5.
//
// Only counter 2 in mode 3, binary, is modelled: accepts_out() and
// accepts_in() tell which port accesses those are.
#pragma once

#include <stdint.h>

#include "platform/pc_speaker/pc_hardware.h"

namespace pc_speaker {

class SpeakerModel {
  public:
    // Whether the model knows this port access. Writes: a count on 42h, a
    // control word for counter 2 on 43h (mode 3 in binary, or a latch
    // command), anything on 61h. Reads: 42h and 61h.
    static bool accepts_out(uint16_t port, uint8_t value);
    static bool accepts_in(uint16_t port);

    // Port access at now(). Accesses that accepts_*() refuses change nothing
    // and read as FFh, as a port with nothing behind it does.
    void out(uint16_t port, uint8_t value);
    uint8_t in(uint16_t port);

    // Runs the timer clock for `ticks` ticks. `edge(tick, high)` is called
    // for every change of the speaker's level, in time order, with the
    // absolute tick of the change.
    template <typename EdgeFn>
    void run(uint64_t ticks, EdgeFn&& edge);

    uint64_t now() const { return now_; }

    // The speaker's level: OUT2 AND the data bit.
    bool level() const { return out2_ && (control_ & kSpeakerData) != 0; }
    bool out2() const { return out2_; }

    // Gate and data set with a count loaded: the speaker plays a square wave.
    bool sounding() const {
        return (control_ & kSpeakerBits) == kSpeakerBits && loaded_ && count_ > 1;
    }

    // The latest whole count written (1 to 65536), which the counter uses
    // from the end of the current half-cycle; 0 before any count.
    uint32_t divisor() const { return has_pending_ ? pending_ : (loaded_ ? count_ : 0); }

    // The bits last written to port 61h that the port keeps (0 to 3).
    uint8_t system_control() const { return control_; }

  private:
    static uint32_t half_length(uint32_t count, bool high) {
        return high ? (count + 1) / 2 : count / 2;
    }
    bool counting() const { return loaded_ && (control_ & kGate2) != 0; }
    void write_count_byte(uint8_t value);
    void load_count(uint32_t count);
    void end_half_cycle();
    uint16_t current_count() const;

    uint64_t now_ = 0;
    uint8_t control_ = 0;  // port 61h bits 0 to 3

    // Counter 2.
    uint8_t access_ = kAccessLowHigh;
    bool low_written_ = false;  // low/high access: the low byte is in, the high byte is next
    uint8_t low_byte_ = 0;
    bool loaded_ = false;  // a count has been written since the last control word
    uint32_t count_ = 0;   // the count the counter reloads from
    bool has_pending_ = false;
    uint32_t pending_ = 0;    // a count waiting for the end of the half-cycle
    uint32_t half_left_ = 0;  // ticks to the end of the current half-cycle
    bool out2_ = true;

    // Reading the count back.
    bool latched_ = false;
    uint16_t latch_ = 0;
    bool read_high_next_ = false;
};

template <typename EdgeFn>
void SpeakerModel::run(uint64_t ticks, EdgeFn&& edge) {
    while (counting() && half_left_ <= ticks) {
        ticks -= half_left_;
        now_ += half_left_;
        const bool before = level();
        end_half_cycle();
        if (level() != before) {
            edge(now_, level());
        }
    }
    if (counting()) {
        half_left_ -= static_cast<uint32_t>(ticks);
    }
    now_ += ticks;
}

}  // namespace pc_speaker
