// The speaker's sound: the renderer, fed by port writes, playing through an
// SDL2 audio device.
//
// The device is opened once, when the service starts, and kept while it
// lives. It is paused while the speaker is silent and its output has settled
// to exact zero, so a waiting service costs nothing, and unpaused by the next
// port write. Port writes reach the audio callback through a lock-free ring;
// the callback applies them at the start of its next buffer, so a write is
// heard at most one buffer plus the renderer's delay after it arrived.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "platform/speaker/render/synth.h"
#include "platform/speaker/spsc_ring.h"

namespace speaker {

class AudioOut {
  public:
    static constexpr uint32_t kSampleRate = 48000;
    static constexpr uint16_t kBufferFrames = 256;

    // Sees every buffer the callback fills, with the monotonic time in
    // nanoseconds at which the callback began it. For measurements.
    using Tap = void (*)(void* user, const float* samples, size_t frames, int64_t start_ns);

    AudioOut() = default;
    AudioOut(const AudioOut&) = delete;
    AudioOut& operator=(const AudioOut&) = delete;
    ~AudioOut() { close(); }

    // Starts SDL's audio and opens the device, paused. On failure `*why`
    // says "no audio device: " and SDL's reason.
    bool open(std::string* why, Tap tap = nullptr, void* tap_user = nullptr);
    void close();

    // A port write for the renderer. False when the ring is full: the
    // callback has not caught up, and the caller tries again later.
    bool write(uint16_t port, uint8_t value);

    // OUT2 as of the last buffer the callback rendered.
    bool out2() const { return out2_.load(std::memory_order_acquire); }

    // Pauses the device when the speaker has gone quiet. Returns whether it
    // is paused now.
    bool pause_if_idle();
    bool paused() const { return paused_; }

    // The buffer the device asked for, in frames.
    uint32_t buffer_frames() const { return buffer_frames_; }

  private:
    struct PortWrite {
        uint16_t port;
        uint8_t value;
    };

    static void callback(void* self, uint8_t* stream, int length);
    void fill(float* samples, size_t frames);

    Synth synth_{kSampleRate};
    SpscRing<PortWrite, 1024> writes_;
    std::atomic<bool> out2_{true};
    std::atomic<bool> idle_{true};
    uint32_t device_ = 0;
    bool sdl_started_ = false;
    bool paused_ = true;
    uint32_t buffer_frames_ = kBufferFrames;
    Tap tap_ = nullptr;
    void* tap_user_ = nullptr;
};

}  // namespace speaker
