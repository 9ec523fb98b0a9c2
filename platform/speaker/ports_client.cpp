// The ports of a tonwick run: every access travels to the user's speaker
// service, which holds the timer and the speaker for as long as the tone
// sounds, as the hardware does on a PC.
//
// If the connection is lost while tonwick runs (the service was killed, or
// stopped answering), the next access makes one attempt to reach a service
// again, starting a new one if needed, and repeats itself there. A new
// service starts silent, and the next set tone finds the speaker off and
// starts the tone anew. If that attempt fails too, tonwick goes on without
// a speaker for the rest of the run: writes change nothing and reads give
// FFh, as ports with nothing behind them do. The program never stops or
// hangs for the speaker's sake.
#include <stdio.h>

#include "platform/ports.h"
#include "platform/ports_backend.h"
#include "platform/speaker/link.h"

namespace {

speaker::Link link;
bool given_up = false;
int reconnects = 0;

constexpr uint8_t kNothingThere = 0xFF;
// A service that keeps dying is not chased for ever: each attempt may wait
// for a start.
constexpr int kMaxReconnects = 3;

// One attempt to get a speaker back after losing it.
bool reconnect() {
    if (given_up || reconnects >= kMaxReconnects) {
        return false;
    }
    ++reconnects;
    std::string why;
    if (!speaker::connect_or_start(&link, &why)) {
        given_up = true;
        return false;
    }
    return true;
}

}  // namespace

namespace platform {

bool ports_open(char* why, size_t size) {
    std::string cause;
    if (!speaker::connect_or_start(&link, &cause)) {
        snprintf(why, size, "%s", cause.c_str());
        return false;
    }
    return true;
}

uint8_t port_in(uint16_t port) {
    uint8_t value = kNothingThere;
    if (link.in(port, &value) || (reconnect() && link.in(port, &value))) {
        return value;
    }
    return kNothingThere;
}

void port_out(uint16_t port, uint8_t value) {
    if (!link.out(port, value) && reconnect()) {
        link.out(port, value);
    }
}

}  // namespace platform
