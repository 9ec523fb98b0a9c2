// How long a port write takes to be heard, and what a port access costs
// tonwick, measured on the service's own code with SDL's dummy driver (or
// whichever SDL_AUDIODRIVER names).
//
// 1. Write to renderer: the service's audio output in this process. A tone
//    is started (the four writes of set tone) at a random moment; the
//    callback that applies them notes when it began. The wait for that
//    callback, plus the renderer's own delay to the centre of the first
//    edge, is the time from the write reaching the service to the change
//    leaving the renderer. It must stay within one device buffer plus the
//    renderer's delay; what goes past it is the audio thread waking late.
//    Each start waits for the device to pause again first (a fraction of a
//    second while the output settles), so the trials take a while.
// 2. Port read round trip: a service in a child process on a private socket;
//    tonwick's client reads port 61h, as set tone does first.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/speaker/audio_out.h"
#include "platform/speaker/link.h"
#include "platform/speaker/service.h"

namespace {

using namespace pc_speaker;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ns(int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

struct Figures {
    double min, median, p99, max;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v[v.size() * 99 / 100], v.back()};
}

// ---- 1. write to renderer ----------------------------------------------------

struct Probe {
    std::atomic<bool> armed{false};
    std::atomic<int64_t> heard_at{0};  // start of the first buffer that sounds
};

void tap(void* user, const float* samples, size_t frames, int64_t start_ns) {
    auto* probe = static_cast<Probe*>(user);
    if (!probe->armed.load(std::memory_order_acquire)) {
        return;
    }
    for (size_t i = 0; i < frames; ++i) {
        if (samples[i] != 0.0f) {
            probe->armed.store(false, std::memory_order_relaxed);
            probe->heard_at.store(start_ns, std::memory_order_release);
            return;
        }
    }
}

bool write_all(speaker::AudioOut& audio, std::initializer_list<std::pair<uint16_t, uint8_t>> w) {
    for (const auto& [port, value] : w) {
        if (!audio.write(port, value)) {
            return false;
        }
    }
    return true;
}

int measure_renderer(int trials) {
    Probe probe;
    speaker::AudioOut audio;
    std::string why;
    if (!audio.open(&why, &tap, &probe)) {
        fprintf(stderr, "service_latency: %s\n", why.c_str());
        return 1;
    }
    const double rate = audio.rate();
    const int64_t buffer_ns = static_cast<int64_t>(audio.buffer_frames() * 1e9 / rate);
    std::mt19937 random(12345);
    std::vector<double> waits_ms;
    for (int t = 0; t < trials; ++t) {
        // Silent and paused, as a service waits between tones.
        const int64_t settle_until = now_ns() + 2000000000LL;
        while (!audio.pause_if_idle() && now_ns() < settle_until) {
            sleep_ns(1000000);
        }
        sleep_ns(std::uniform_int_distribution<int64_t>(0, 2 * buffer_ns)(random));

        probe.heard_at.store(0);
        probe.armed.store(true, std::memory_order_release);
        const int64_t written = now_ns();
        write_all(audio, {{kPortTimerControl, kCounter2SquareWave},
                          {kPortCounter2, 79},
                          {kPortCounter2, 0},
                          {kPortSystemControl, kSpeakerBits}});
        const int64_t give_up = written + 1000000000LL;
        while (probe.heard_at.load(std::memory_order_acquire) == 0 && now_ns() < give_up) {
            sleep_ns(100000);
        }
        const int64_t heard = probe.heard_at.load();
        if (heard == 0) {
            fprintf(stderr, "service_latency: trial %d: the tone was never heard\n", t);
            return 1;
        }
        // A callback that began before the writes cannot have applied them.
        waits_ms.push_back(std::max<int64_t>(heard - written, 0) / 1e6);
        write_all(audio, {{kPortSystemControl, 0}});
    }
    audio.close();

    const double buffer_ms = audio.buffer_frames() * 1000.0 / rate;
    const double delay_ms = speaker::Synth::kDelayFrames * 1000.0 / rate;
    const Figures w = figures(waits_ms);
    printf("write to renderer, %d tone starts from a paused device (%s driver):\n", trials,
           getenv("SDL_AUDIODRIVER"));
    printf("  device buffer        %u frames = %.2f ms\n", audio.buffer_frames(), buffer_ms);
    printf("  renderer delay       %u frames = %.2f ms\n", speaker::Synth::kDelayFrames, delay_ms);
    printf("  wait for callback    min %.2f  median %.2f  p99 %.2f  max %.2f ms\n", w.min, w.median,
           w.p99, w.max);
    printf("  write to change out  median %.2f  max %.2f ms (bound: buffer + delay = %.2f ms)\n",
           w.median + delay_ms, w.max + delay_ms, buffer_ms + delay_ms);
    printf("  within bound         %d of %d\n",
           static_cast<int>(std::count_if(waits_ms.begin(), waits_ms.end(),
                                          [&](double v) { return v <= buffer_ms; })),
           trials);
    return 0;
}

// ---- 2. port read round trip -------------------------------------------------

int measure_round_trip(int reads) {
    char root[] = "/tmp/tw-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", root, 1);
    int ready[2];
    if (pipe(ready) != 0) {
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        _exit(speaker::serve(ready[1]));
    }
    close(ready[1]);
    char report = 0;
    if (read(ready[0], &report, 1) != 1 || report != 'R') {
        fprintf(stderr, "service_latency: the service did not start\n");
        return 1;
    }
    close(ready[0]);

    speaker::Link link;
    speaker::Place place;
    std::string why;
    if (!speaker::find_place(speaker::PlaceRoots::of_this_process(), &place, &why) ||
        link.open(place, &why) != speaker::Link::Opened::kConnected) {
        fprintf(stderr, "service_latency: %s\n", why.c_str());
        kill(child, SIGKILL);
        return 1;
    }
    std::vector<double> us;
    for (int i = 0; i < reads; ++i) {
        uint8_t value;
        const int64_t start = now_ns();
        if (!link.in(kPortSystemControl, &value)) {
            fprintf(stderr, "service_latency: the service stopped answering\n");
            break;
        }
        us.push_back((now_ns() - start) / 1e3);
    }
    link.close();
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    const std::string cleanup = std::string("rm -rf '") + root + "'";
    if (system(cleanup.c_str()) != 0) {
        fprintf(stderr, "service_latency: could not remove %s\n", root);
    }
    if (us.empty()) {
        return 1;
    }
    const Figures f = figures(us);
    printf("port 61h read round trip through the socket, %zu reads:\n", us.size());
    printf("  min %.1f  median %.1f  p99 %.1f  max %.1f us\n", f.min, f.median, f.p99, f.max);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? atoi(argv[1]) : 60;
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    signal(SIGPIPE, SIG_IGN);
    if (measure_renderer(trials) != 0) {
        return 1;
    }
    return measure_round_trip(20000);
}
