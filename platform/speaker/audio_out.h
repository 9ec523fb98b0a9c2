// The speaker's sound: the renderer, fed by port writes, playing through an
// SDL2 audio device.
//
// The device is opened when the service starts, at the rate the sound
// server itself runs at, so that nothing between here and the speakers
// resamples the tone. It is paused while the speaker is silent and its
// output has settled to exact zero, so a waiting service costs nothing, and
// unpaused by the next port write. Port writes reach the audio callback
// through a lock-free ring; the callback applies them at the start of its
// next buffer, so a write is heard at most one buffer plus the renderer's
// delay after it arrived.
//
// A device can be lost: the sound server ends or restarts, or the driver
// fails to write. SDL then stops the device and never opens it again by
// itself. tend() notices, closes it and opens the default device again,
// with a backoff, for as long as it takes; the synth and its timer model
// stay as they were meanwhile, taking port writes directly, so the tone
// comes back at the model's pitch, going on from where the model stood.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "platform/speaker/output.h"
#include "platform/speaker/render/synth.h"
#include "platform/speaker/spsc_ring.h"

namespace speaker {

class AudioOut final : public Output {
  public:
    // The rate asked for when the driver cannot tell the server's own.
    static constexpr uint32_t kDefaultRate = 48000;
    // About 21 ms at 48 kHz: short enough for a key to be heard at once,
    // long enough that a busy machine does not let the stream run dry.
    static constexpr uint16_t kBufferFrames = 1024;

    // Sees every buffer the callback fills, with the monotonic time in
    // nanoseconds at which the callback began it. For measurements.
    using Tap = void (*)(void* user, const float* samples, size_t frames, int64_t start_ns);

    AudioOut() = default;
    AudioOut(const AudioOut&) = delete;
    AudioOut& operator=(const AudioOut&) = delete;
    ~AudioOut() override { close(); }

    // Starts SDL's audio and opens the device, paused. On failure `*why`
    // says "no audio device: " and SDL's reason.
    bool open(std::string* why, Tap tap = nullptr, void* tap_user = nullptr);
    void close();
    // Closes without waiting longer than `ms` for the device: a driver
    // waiting on a suspended sink does not let go. False when it did not
    // close in time; SDL is then left alone for the process's exit to end.
    bool close_within(int ms) override;

    // Looks after the device: a lost one is closed and, when its backoff
    // has passed, opened again. Returns how long the caller may wait, in
    // milliseconds, before it should be called again.
    int64_t tend(int64_t now_ms) override;

    // The sound card plays the sound while a device is open. A device
    // opened again after a loss counts once it has lasted a moment, since a
    // failing driver may fail again at its first write.
    Playing playing(int64_t now_ms) const override;

    // A port write for the renderer. False when the ring is full: the
    // callback has not caught up, and the caller tries again later.
    bool write(uint16_t port, uint8_t value) override;

    // OUT2 as of the last buffer the callback rendered.
    bool out2() const override { return out2_.load(std::memory_order_acquire); }

    // Pauses the device when the speaker has gone quiet. Returns whether it
    // is paused (or closed) now.
    bool pause_if_idle() override;
    bool paused() const { return paused_; }

    // The device's buffer, in frames, and its rate.
    uint32_t buffer_frames() const { return buffer_frames_; }
    uint32_t rate() const { return rate_; }

  private:
    struct PortWrite {
        uint16_t port;
        uint8_t value;
    };

    bool open_device(std::string* why);
    void lose_device(int64_t now_ms);
    void take_pending_writes();
    void resume_at(uint32_t rate);
    static void callback(void* self, uint8_t* stream, int length);
    void fill(float* samples, size_t frames);

    Synth synth_{kDefaultRate};
    SpscRing<PortWrite, 1024> writes_;
    std::atomic<bool> out2_{true};
    std::atomic<bool> idle_{true};
    uint32_t device_ = 0;
    bool sdl_started_ = false;
    bool paused_ = true;
    uint32_t rate_ = kDefaultRate;
    uint32_t buffer_frames_ = kBufferFrames;
    Tap tap_ = nullptr;
    void* tap_user_ = nullptr;

    // Getting a lost device back.
    int64_t opened_ms_ = 0;   // when the device in use was opened
    bool reopened_ = false;   // it was opened after a loss
    int64_t retry_ms_ = 0;    // when to try again, while there is none
    int64_t backoff_ms_ = 0;  // the wait before the next try
};

}  // namespace speaker
