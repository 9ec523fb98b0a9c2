// What plays the speaker: one small seam with a few outputs behind it.
//
// The service keeps its own model of timer channel 2 and port 61h for the
// clients' reads; the output takes the same port writes, in the same order,
// and plays them: the sound card renders the model as samples, the PC
// speaker follows its divisor and on/off. Each output owns its device, its
// losses and its recovery, so the socket side never knows which one plays.
#pragma once

#include <stdint.h>

#include "platform/speaker/protocol.h"

namespace speaker {

class Output {
  public:
    virtual ~Output() = default;

    // A port write. False when the output cannot take it yet (its queue is
    // full): nothing changed, and the caller tries again later.
    virtual bool write(uint16_t port, uint8_t value) = 0;

    // OUT2 as the output last played it, for bit 5 of port 61h.
    virtual bool out2() const = 0;

    // Looks after the device (a lost one is opened again). Returns how long,
    // in milliseconds, the caller may wait before it should be called again.
    virtual int64_t tend(int64_t now_ms) = 0;

    // What plays the tone now: this output's device, or nothing while it is
    // being got back.
    virtual Playing playing(int64_t now_ms) const = 0;

    // Whether a program is at the keys. An output may play with a short
    // latency then, so that a key is heard at once, and with a long one
    // while the tone is only held, so that it costs next to nothing.
    virtual void set_interactive(bool interactive) { (void)interactive; }

    // Lets the device rest once the speaker is silent and settled. True when
    // it rests.
    virtual bool pause_if_idle() = 0;

    // Lets go of the device, waiting no longer than `ms` for it. False when
    // it did not let go in time: the process's end must do it.
    virtual bool close_within(int ms) = 0;
};

}  // namespace speaker
