// Set tone and stop tone over the timer and speaker ports. The same code
// drives the real ports on DOS, the Linux speaker service and the tests.
#include "platform/tone_generator.h"

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/ports.h"

namespace platform {

using namespace pc_speaker;

void set_tone(uint16_t hertz) {
    // Below 19 Hz the divisor would not fit the 16-bit counter.
    if (hertz <= 18) {
        return;
    }
    const uint16_t divisor = static_cast<uint16_t>(kTimerClockHz / hertz);
    const uint8_t control = port_in(kPortSystemControl);

    if ((control & kSpeakerBits) == kSpeakerBits) {
        // Already sounding: load only the new count. Counter 2 takes it at the
        // end of the current half-cycle, so the tone retunes without a restart.
        port_out(kPortCounter2, static_cast<uint8_t>(divisor));       // count, low byte
        port_out(kPortCounter2, static_cast<uint8_t>(divisor >> 8));  // count, high byte
        return;
    }

    port_out(kPortTimerControl, kCounter2SquareWave);             // counter 2: lo/hi, mode 3
    port_out(kPortCounter2, static_cast<uint8_t>(divisor));       // count, low byte
    port_out(kPortCounter2, static_cast<uint8_t>(divisor >> 8));  // count, high byte
    port_out(kPortSystemControl,
             static_cast<uint8_t>(control | kSpeakerBits));  // gate on, speaker on
}

void stop_tone() {
    const uint8_t control = port_in(kPortSystemControl);
    port_out(kPortSystemControl,
             static_cast<uint8_t>(control & ~kSpeakerBits));  // gate off, speaker off
}

}  // namespace platform
