/*
 * Backs the port functions with one shared speaker model and logs accesses in call order.
 */
#include "fakes.h"
#include "platform/ports.h"

namespace fake {

namespace {
pc_speaker::SpeakerModel model;
std::vector<PortAccess> log;
}  // namespace

pc_speaker::SpeakerModel& speaker() {
    return model;
}
void reset_speaker() {
    model = pc_speaker::SpeakerModel();
    log.clear();
}
std::vector<PortAccess>& port_log() {
    return log;
}
void clear_log() {
    log.clear();
}

}  // namespace fake

namespace platform {

uint8_t port_in(uint16_t port) {
    // The model is read first because the log entry must hold the value that the caller gets.
    const uint8_t value = fake::model.in(port);
    fake::log.push_back(fake::in(port, value));
    return value;
}

void port_out(uint16_t port, uint8_t value) {
    fake::log.push_back(fake::out(port, value));
    fake::model.out(port, value);
}

}  // namespace platform
