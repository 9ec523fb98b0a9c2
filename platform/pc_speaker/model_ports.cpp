// Ports that reach a speaker model in this process: a speaker that lasts as
// long as the process does.
#include "platform/pc_speaker/speaker_model.h"
#include "platform/ports.h"
#include "platform/ports_backend.h"

namespace {
pc_speaker::SpeakerModel speaker;
}

namespace platform {

uint8_t port_in(uint16_t port) {
    return speaker.in(port);
}

void port_out(uint16_t port, uint8_t value) {
    speaker.out(port, value);
}

}  // namespace platform

namespace platform {

bool ports_open(char*, size_t) {
    return true;
}

}  // namespace platform
