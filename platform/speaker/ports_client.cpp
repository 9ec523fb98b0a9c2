// The ports of a tonwick run: every access travels to the user's speaker
// service, which holds the timer and the speaker for as long as the tone
// sounds, as the hardware does on a PC.
//
// The program never stops or hangs for the speaker's sake. Each exchange
// has a time limit well under a second. When the service is lost (killed,
// or it stopped answering), the access that found out tries once to reach a
// service again, starting a new one if none runs, and repeats itself there;
// a new service starts silent, and the next set tone finds the speaker off
// and starts the tone anew. If that fails, the rest of that change goes
// nowhere (writes change nothing, reads give FFh, as ports with nothing
// behind them do), and the next change tries again. So a key waits at most
// one failed exchange and one failed attempt to reconnect.
//
// Set tone and stop tone each begin by reading port 61h and end by writing
// it: that read begins a change. A change counts as made when every access
// of it got through; ports_close() says when the last one did not, so that
// tonwick never claims a silence, or a tone, that it could not make.
#include <stdio.h>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/ports.h"
#include "platform/ports_backend.h"
#include "platform/speaker/link.h"
#include "platform/speaker/service_start.h"

namespace {

constexpr uint8_t kNothingThere = 0xFF;

speaker::Link link(speaker::Link::Role::kProgram);
bool may_reconnect = true;  // no attempt has failed in this change yet
bool change_lost = false;   // an access of this change did not get through

// One attempt to get a speaker back after losing it.
bool reconnect() {
    if (!may_reconnect) {
        return false;
    }
    std::string why;
    may_reconnect = speaker::connect_or_start(&link, &why);
    return may_reconnect;
}

void begin_change_if(bool begins) {
    if (begins) {
        change_lost = false;
        may_reconnect = true;
    }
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
    begin_change_if(port == pc_speaker::kPortSystemControl);
    uint8_t value = kNothingThere;
    const bool reached = link.in(port, &value) || (reconnect() && link.in(port, &value));
    change_lost = change_lost || !reached;
    return reached ? value : kNothingThere;
}

void port_out(uint16_t port, uint8_t value) {
    const bool reached = link.out(port, value) || (reconnect() && link.out(port, value));
    change_lost = change_lost || !reached;
}

bool ports_close(char* why, size_t size) {
    // A last look, so that a service that stopped answering after the last
    // change is noticed too; it ends the connection either way.
    speaker::SpeakerState state;
    const bool answered = link.status(&state);
    link.close();
    if (!change_lost && answered) {
        return true;
    }
    if (!change_lost && !link.timed_out()) {
        return true;  // the service ended after the last change: nothing of it is left
    }
    snprintf(why, size,
             "the speaker could not be reached: the tone may still sound "
             "(tonwick-speaker status tells)");
    return false;
}

}  // namespace platform
