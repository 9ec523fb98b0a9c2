#include "platform/speaker/audio_out.h"

#include <SDL.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/posix/clock.h"

namespace speaker {

namespace {

using namespace pc_speaker;

// How the stream shows in the desktop's volume control, where a user finds,
// mutes or moves the tone.
constexpr const char* kAppName = "Tonwick";
constexpr const char* kStreamName = "PC speaker";
constexpr const char* kStreamRole = "music";

// Getting a lost device back: the first tries come quickly, since a sound
// server that restarts is back within a moment; later ones twice a second,
// so that the tone is back within a second of the server whenever it comes.
constexpr int64_t kFirstBackoffMs = 200;
constexpr int64_t kLongestBackoffMs = 500;
// A device opened again counts as playing once it has lasted this long.
constexpr int64_t kTrustAfterMs = 300;
// How often a playing device is looked at, and a paused one.
constexpr int64_t kCheckPlayingMs = 100;
constexpr int64_t kCheckPausedMs = 1000;

constexpr uint32_t kLowestRate = 8000;
constexpr uint32_t kHighestRate = 192000;

// The rate of the device SDL would open: the sound server's own, where the
// driver can tell it.
uint32_t default_device_rate() {
    SDL_AudioSpec format;
    SDL_zero(format);
    char* name = nullptr;
    if (SDL_GetDefaultAudioInfo(&name, &format, 0) != 0) {
        return AudioOut::kDefaultRate;
    }
    SDL_free(name);
    if (format.freq < static_cast<int>(kLowestRate) ||
        format.freq > static_cast<int>(kHighestRate)) {
        return AudioOut::kDefaultRate;
    }
    return static_cast<uint32_t>(format.freq);
}

}  // namespace

bool AudioOut::open(std::string* why, Tap tap, void* tap_user) {
    tap_ = tap;
    tap_user_ = tap_user;
    // The service handles its own signals: without this hint SDL turns
    // SIGTERM and SIGINT into quit events that nothing here reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_APP_NAME, kAppName);
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, kAppName);
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, kStreamName);
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_ROLE, kStreamRole);
    if (!open_device(why)) {
        close();
        *why +=
            "; start the sound server (PulseAudio or PipeWire), or record the tone to a file "
            "with SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=FILE";
        return false;
    }
    backoff_ms_ = kFirstBackoffMs;
    return true;
}

bool AudioOut::open_device(std::string* why) {
    // SDL picks its driver when its audio starts: started anew, it finds
    // whichever sound server is there now.
    if (!sdl_started_) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            *why = std::string("no audio device: ") + SDL_GetError();
            return false;
        }
        sdl_started_ = true;
    }
    const uint32_t rate = default_device_rate();

    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = static_cast<int>(rate);
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    want.samples = kBufferFrames;
    want.callback = &AudioOut::callback;
    want.userdata = this;
    SDL_AudioSpec have;
    // Only the rate may change: SDL converts anything else, and the
    // callback always sees mono float in buffers of kBufferFrames.
    const SDL_AudioDeviceID device =
        SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (device == 0) {
        *why = std::string("no audio device: ") + SDL_GetError();
        return false;
    }
    if (have.freq < static_cast<int>(kLowestRate) || have.freq > static_cast<int>(kHighestRate)) {
        SDL_CloseAudioDevice(device);
        *why = "no audio device: the device runs at " + std::to_string(have.freq) + " Hz";
        return false;
    }
    // No callback runs before the device is unpaused: the synth is still
    // this thread's.
    take_pending_writes();
    if (static_cast<uint32_t>(have.freq) != rate_) {
        resume_at(static_cast<uint32_t>(have.freq));
    }
    device_ = device;
    buffer_frames_ = have.samples;
    paused_ = true;  // SDL opens a device paused
    opened_ms_ = posix::monotonic_ms();
    return true;
}

// A synth at another rate, in the state the speaker is in: the same count,
// the same bits of port 61h. The tone starts anew on it, at the same pitch.
void AudioOut::resume_at(uint32_t rate) {
    const pc_speaker::SpeakerModel& was = synth_.model();
    Synth fresh(rate);
    if (was.divisor() != 0) {
        const uint32_t count = was.divisor() & 0xFFFF;  // 65536 is written as 0
        fresh.out(kPortTimerControl, kCounter2SquareWave);
        fresh.out(kPortCounter2, static_cast<uint8_t>(count));
        fresh.out(kPortCounter2, static_cast<uint8_t>(count >> 8));
    }
    fresh.out(kPortSystemControl, was.system_control());
    synth_ = fresh;
    rate_ = rate;
    out2_.store(synth_.model().out2(), std::memory_order_release);
    idle_.store(synth_.idle(), std::memory_order_release);
}

void AudioOut::take_pending_writes() {
    PortWrite w;
    while (writes_.pop(&w)) {
        synth_.out(w.port, w.value);
    }
    out2_.store(synth_.model().out2(), std::memory_order_release);
    idle_.store(synth_.idle(), std::memory_order_release);
}

void AudioOut::lose_device(int64_t now_ms) {
    // A stopped device's thread only idles, waiting to be shut down: closing
    // it does not wait on the server.
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    paused_ = true;
    take_pending_writes();
    // Starting SDL's audio anew picks the driver again.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    sdl_started_ = false;
    // A device that failed soon after it was opened again is tried less
    // often; one that played for a good while gets quick tries again.
    if (!reopened_ || now_ms - opened_ms_ > 20 * kLongestBackoffMs) {
        backoff_ms_ = kFirstBackoffMs;
    }
    retry_ms_ = now_ms + backoff_ms_;
}

int64_t AudioOut::tend(int64_t now_ms) {
    if (device_ != 0) {
        if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_STOPPED) {
            return paused_ ? kCheckPausedMs : kCheckPlayingMs;
        }
        lose_device(now_ms);
    }
    if (now_ms < retry_ms_) {
        return retry_ms_ - now_ms;
    }
    std::string ignored;
    if (open_device(&ignored)) {
        reopened_ = true;
        if (!synth_.idle()) {
            idle_.store(false, std::memory_order_release);
            SDL_PauseAudioDevice(device_, 0);
            paused_ = false;
        }
        return kCheckPlayingMs;
    }
    // The driver SDL found may not be the one that comes back (ALSA, while
    // the sound server restarts): the next try looks for one anew.
    if (sdl_started_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sdl_started_ = false;
    }
    backoff_ms_ = std::min(backoff_ms_ * 2, kLongestBackoffMs);
    retry_ms_ = now_ms + backoff_ms_;
    return backoff_ms_;
}

Playing AudioOut::playing(int64_t now_ms) const {
    const bool trusted = device_ != 0 && (!reopened_ || now_ms - opened_ms_ >= kTrustAfterMs);
    return trusted ? Playing::kSoundCard : Playing::kNothing;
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

bool AudioOut::close_within(int ms) {
    if (device_ == 0) {
        close();
        return true;
    }
    // SDL closes a device by waiting for its thread, and a thread that waits
    // on a suspended sink for room to write may wait for ever. Let a thread
    // of its own do the waiting.
    struct Closing {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };
    auto closing = std::make_shared<Closing>();
    const SDL_AudioDeviceID device = device_;
    device_ = 0;
    paused_ = true;
    std::thread([closing, device] {
        SDL_CloseAudioDevice(device);
        std::lock_guard<std::mutex> hold(closing->mutex);
        closing->done = true;
        closing->done_cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(closing->mutex);
    if (!closing->done_cv.wait_for(hold, std::chrono::milliseconds(ms),
                                   [&] { return closing->done; })) {
        sdl_started_ = false;  // quitting SDL's audio would wait on the device too
        return false;
    }
    hold.unlock();
    close();
    return true;
}

bool AudioOut::write(uint16_t port, uint8_t value) {
    if (device_ == 0) {
        // No device, so no callback: the synth is this thread's until one
        // is open again.
        synth_.out(port, value);
        out2_.store(synth_.model().out2(), std::memory_order_release);
        idle_.store(synth_.idle(), std::memory_order_release);
        return true;
    }
    if (!writes_.push(PortWrite{port, value})) {
        // Full: the callback is running late, or the device was paused with
        // writes still in the ring. It drains once it runs.
        if (paused_) {
            SDL_PauseAudioDevice(device_, 0);
            paused_ = false;
        }
        return false;
    }
    if (paused_) {
        idle_.store(false, std::memory_order_release);
        SDL_PauseAudioDevice(device_, 0);
        paused_ = false;
    }
    return true;
}

bool AudioOut::pause_if_idle() {
    if (device_ == 0) {
        return true;
    }
    if (paused_) {
        return true;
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
    const int64_t start = tap_ != nullptr ? posix::monotonic_ns() : 0;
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
