// The kernel's PC speaker as the speaker's output: the machine's own beeper.
//
// Linux drives the beeper through an input device (pcspkr), which takes
// EV_SND/SND_TONE events whose value is a pitch in Hz. The driver sounds only
// for 20 < value < 32767 and then loads counter 2 with 1193182 / value
// (integer division, its PIT_TICK_RATE), writing the control word each time,
// so every tone restarts the counter; any other value silences it. The tone
// stays after the device is closed and after the process ends: the hardware
// holds it, as on DOS.
//
// PcBeeper follows the service's model of timer channel 2 and port 61h: after
// each port write it is shown the model, works out what the speaker plays,
// and writes one event when that changes, and none otherwise. From a divisor
// d it sends v = min(1193182 / d, 32766), which makes the driver load exactly
// d wherever some value can: every divisor from 36 to 1110, and every
// divisor the program sets (1193181 / f for its f, the same count that
// 1193182 / f gives). Where no value can, it sends whichever of v and v + 1
// gives the nearer pitch, and exact() is false: below 36 (the count of the
// driver's highest tone), above 56818 (its lowest, 21 Hz, where the
// program's 20 Hz, divisor 59659, falls), and in the gaps between the long
// counts the driver can make.
//
// The events go to a file descriptor, so tests hand it one end of a socket
// pair and read them from the other.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "platform/pc_speaker/speaker_model.h"

namespace speaker {

class PcBeeper {
  public:
    // Where udev puts the pcspkr device's event node.
    static constexpr const char* kDefaultPath = "/dev/input/by-path/platform-pcspkr-event-spkr";

    // The driver's clock, as it divides it, and the pitches it sounds.
    static constexpr uint32_t kDriverClockHz = 1193182;
    static constexpr int32_t kLowestTone = 21;
    static constexpr int32_t kHighestTone = 32766;

    // The SND_TONE value for a divisor (1 to 65536); 0 for no divisor.
    static int32_t tone_value(uint32_t divisor);
    // The count the driver loads for a SND_TONE value; 0 where it is silent.
    static uint32_t driver_count(int32_t value);

    // Opens the event device at `path` for writing, checks that it is an
    // input event device that takes SND_TONE, and reads back whether it is
    // sounding (a service that starts after the last one was killed finds
    // the beeper as that one left it). On failure returns null and `*why`
    // is one line naming the path and the likely fix.
    static std::unique_ptr<PcBeeper> open(const std::string& path, std::string* why);

    // The line open() gives when opening `path` failed with `error` (errno):
    // a missing device points at the pcspkr module, a refused one at the
    // group that owns the device, or a udev rule where no group can write it.
    static std::string open_failure(const std::string& path, int error);

    // Takes `fd`, which receives struct input_event records. `found_sounding`
    // is the beeper's on/off state as the device reported it; its pitch is
    // unknown until the first tone is sent.
    PcBeeper(int fd, bool found_sounding);
    PcBeeper(const PcBeeper&) = delete;
    PcBeeper& operator=(const PcBeeper&) = delete;
    // Closes the fd and leaves the beeper as it is: the kernel holds the tone.
    ~PcBeeper();

    // Brings the beeper to what the model plays after a port write. The
    // speaker plays while port 61h has gate and data set and the counter has
    // a count above 1; the count is the one the model will play, also when it
    // is still waiting for the end of the current half-cycle, since the
    // driver restarts the counter with a new tone anyway. False when the
    // event could not be written (error() says why); the next call tries
    // again.
    bool follow(const pc_speaker::SpeakerModel& model);

    // Silences the beeper, for the service's end paths. Writes nothing when
    // the beeper is known to be silent.
    bool silence();

    // What the beeper does, as far as this output knows. A console bell,
    // suspend, or another writer of the device stop the tone unseen.
    bool sounding() const { return on_; }
    // The divisor the model asked for; 0 while silent, and while the beeper
    // sounds a tone left from before (its pitch cannot be read back).
    uint32_t divisor() const { return divisor_; }
    // The count the driver loaded for it, and whether that is the divisor.
    uint32_t driver_divisor() const { return driver_count(value_); }
    bool exact() const { return driver_divisor() == divisor_; }
    // The pitch that sounds: the timer's clock over the driver's count.
    double hertz() const;

    const std::string& error() const { return error_; }

  private:
    bool send(int32_t value, uint32_t divisor);

    int fd_;
    bool on_;
    int32_t value_ = 0;     // the last SND_TONE value sent; 0 while silent or unknown
    uint32_t divisor_ = 0;  // the model's divisor behind value_
    std::string error_;
};

}  // namespace speaker
