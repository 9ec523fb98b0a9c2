#include "platform/speaker/audio_out.h"

#include <SDL.h>
#include <time.h>

namespace speaker {

namespace {

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool AudioOut::open(std::string* why, Tap tap, void* tap_user) {
    tap_ = tap;
    tap_user_ = tap_user;
    // The service handles its own signals: without this hint SDL turns
    // SIGTERM and SIGINT into quit events that nothing here reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        *why = std::string("no audio device: ") + SDL_GetError();
        return false;
    }
    sdl_started_ = true;

    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = kSampleRate;
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    want.samples = kBufferFrames;
    want.callback = &AudioOut::callback;
    want.userdata = this;
    SDL_AudioSpec have;
    // No changes allowed: SDL converts to whatever the device takes, and the
    // callback always sees 48 kHz mono float in buffers of kBufferFrames.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
        *why = std::string("no audio device: ") + SDL_GetError();
        close();
        return false;
    }
    buffer_frames_ = have.samples;
    paused_ = true;  // SDL opens a device paused
    return true;
}

void AudioOut::close() {
    if (device_ != 0) {
        SDL_CloseAudioDevice(device_);  // waits for a running callback to end
        device_ = 0;
    }
    if (sdl_started_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sdl_started_ = false;
    }
    paused_ = true;
}

bool AudioOut::write(uint16_t port, uint8_t value) {
    if (!writes_.push(PortWrite{port, value})) {
        // Full: the callback is running late, or the device was paused with
        // writes still in the ring. It drains once it runs.
        if (paused_ && device_ != 0) {
            SDL_PauseAudioDevice(device_, 0);
            paused_ = false;
        }
        return false;
    }
    if (paused_ && device_ != 0) {
        idle_.store(false, std::memory_order_release);
        SDL_PauseAudioDevice(device_, 0);
        paused_ = false;
    }
    return true;
}

bool AudioOut::pause_if_idle() {
    if (paused_ || device_ == 0) {
        return paused_;
    }
    if (!idle_.load(std::memory_order_acquire) || !writes_.empty()) {
        return false;
    }
    // Pausing takes the device's lock, so when it returns no callback is
    // running. A callback that began before may have taken new writes and
    // left the speaker sounding: look again, now that the answer holds.
    SDL_PauseAudioDevice(device_, 1);
    paused_ = true;
    if (!idle_.load(std::memory_order_acquire) || !writes_.empty()) {
        SDL_PauseAudioDevice(device_, 0);
        paused_ = false;
    }
    return paused_;
}

void AudioOut::callback(void* self, uint8_t* stream, int length) {
    static_cast<AudioOut*>(self)->fill(reinterpret_cast<float*>(stream),
                                       static_cast<size_t>(length) / sizeof(float));
}

void AudioOut::fill(float* samples, size_t frames) {
    const int64_t start = tap_ != nullptr ? monotonic_ns() : 0;
    // Every write that has arrived takes effect at the first frame of this
    // buffer.
    PortWrite w;
    while (writes_.pop(&w)) {
        synth_.out(w.port, w.value);
    }
    synth_.render(samples, frames);
    out2_.store(synth_.model().out2(), std::memory_order_release);
    idle_.store(synth_.idle(), std::memory_order_release);
    if (tap_ != nullptr) {
        tap_(tap_user_, samples, frames, start);
    }
}

}  // namespace speaker
