// hold_tone: a sound server output on its own (PulseOut, or PwOut on
// PipeWire), for tests and measurements. It opens the output, starts a tone at the given divisor
// through the timer and speaker ports, and holds it, taking commands on standard input, one a line:
//
//   interactive | held   someone is at the keys, or nobody is
//   divisor N            retunes to N (a new count, as a retune does)
//   tone N               starts a tone at N (control word, count, port 61h)
//   stop                 silences the speaker (port 61h)
//   figures              prints one line of the output's figures
//   quit                 ends (so does the end of standard input, or SIGTERM)
//
//   hold_tone [--output pipewire|pulse] [--interactive | --keys-after-open] [DIVISOR]
//
// --output names the output; without it, the one the service would choose:
// PwOut when a PipeWire server with an audio sink answers, else PulseOut.
// --keys-after-open makes it interactive as the service does when a program
// arrives while the stream is still coming up: just after open().
//
// It prints "ready RATE" once the stream is up, and on a failure to open the
// output the reason, and exits 1. While the speaker is silent it lets the
// output cork itself, as the service does.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/speaker/pulse_out.h"
#include "platform/speaker/pw_out.h"

namespace {

using namespace pc_speaker;

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) {
    stop_requested = 1;
}

template <typename Audio>
void out(Audio& audio, uint16_t port, uint8_t value) {
    while (!audio.write(port, value)) {
        usleep(1000);
    }
}

template <typename Audio>
void count(Audio& audio, uint32_t divisor) {
    out(audio, kPortCounter2, static_cast<uint8_t>(divisor & 0xFF));
    out(audio, kPortCounter2, static_cast<uint8_t>((divisor >> 8) & 0xFF));
}

template <typename Audio>
void tone(Audio& audio, uint32_t divisor) {
    out(audio, kPortTimerControl, kCounter2SquareWave);
    count(audio, divisor);
    out(audio, kPortSystemControl, kSpeakerBits);
}

void print_figures(speaker::PulseOut& audio) {
    const speaker::PulseOut::Figures f = audio.figures();
    printf(
        "figures playing=%d rate=%u underflows=%llu rewrites=%llu connections=%llu "
        "reach_us=%lld max_reach_us=%lld queued_us=%lld write_ns=%lld applied_frame=%lld "
        "play_frame=%lld first_frame=%lld corked=%d pipewire=%d\n",
        audio.streaming() ? 1 : 0, audio.rate(), static_cast<unsigned long long>(f.underflows),
        static_cast<unsigned long long>(f.rewrites), static_cast<unsigned long long>(f.connections),
        static_cast<long long>(f.reach_us), static_cast<long long>(f.max_reach_us),
        static_cast<long long>(f.queued_us), static_cast<long long>(f.write_ns),
        static_cast<long long>(f.applied_frame), static_cast<long long>(f.play_frame),
        static_cast<long long>(f.first_frame), f.corked ? 1 : 0, f.pipewire ? 1 : 0);
}

// The same names for what both outputs count; the period the graph pulls
// and whether the stream asks for the forced one are PwOut's own.
void print_figures(speaker::PwOut& audio) {
    const speaker::PwOut::Figures f = audio.figures();
    printf(
        "figures playing=%d rate=%u underflows=%llu rewrites=0 connections=%llu "
        "reach_us=%lld max_reach_us=%lld queued_us=%lld write_ns=%lld applied_frame=%lld "
        "play_frame=%lld first_frame=%lld corked=%d pipewire=1 period=%lld forced=%d\n",
        audio.streaming() ? 1 : 0, audio.rate(), static_cast<unsigned long long>(f.underflows),
        static_cast<unsigned long long>(f.connections), static_cast<long long>(f.reach_us),
        static_cast<long long>(f.max_reach_us), static_cast<long long>(f.queued_us),
        static_cast<long long>(f.write_ns), static_cast<long long>(f.applied_frame),
        static_cast<long long>(f.play_frame), static_cast<long long>(f.first_frame),
        f.corked ? 1 : 0, static_cast<long long>(f.period), f.forced ? 1 : 0);
}

}  // namespace

// Holds the tone on an open output until told to quit.
template <typename Audio>
int hold(Audio& audio, bool keys_after_open, uint32_t divisor) {
    if (keys_after_open) {
        audio.set_interactive(true);
    }
    if (divisor != 0) {
        tone(audio, divisor);
    }
    // The stream comes up a moment after open(); the tone set meanwhile
    // starts it.
    for (int waited = 0; !audio.streaming() && waited < 5000; waited += 5) {
        usleep(5000);
    }
    printf("ready %u\n", audio.rate());
    fflush(stdout);

    bool silent = divisor == 0;
    bool quiet = false;
    std::string line;
    while (!stop_requested) {
        // While silent, look every 50 ms whether the output may cork.
        pollfd in{0, POLLIN, 0};
        const int n = poll(&in, 1, silent && !quiet ? 50 : -1);
        if (silent && !quiet) {
            quiet = audio.pause_if_idle();
        }
        if (n <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t got = read(0, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(got));
        size_t end;
        bool quit = false;
        while ((end = line.find('\n')) != std::string::npos) {
            const std::string command = line.substr(0, end);
            line.erase(0, end + 1);
            unsigned value = 0;
            if (command == "interactive" || command == "held") {
                audio.set_interactive(command == "interactive");
            } else if (sscanf(command.c_str(), "divisor %u", &value) == 1) {
                count(audio, value);
            } else if (sscanf(command.c_str(), "tone %u", &value) == 1) {
                tone(audio, value);
                silent = false;
            } else if (command == "stop") {
                out(audio, kPortSystemControl, 0);
                silent = true;
                quiet = false;
            } else if (command == "figures") {
                print_figures(audio);
            } else if (command == "quit") {
                quit = true;
            } else {
                fprintf(stderr, "hold_tone: unknown command %s\n", command.c_str());
            }
            fflush(stdout);
        }
        if (quit) {
            break;
        }
    }
    audio.close();
    return 0;
}

int main(int argc, char** argv) {
    bool interactive = false;
    bool keys_after_open = false;
    const char* output = nullptr;
    uint32_t divisor = 79;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--interactive") == 0) {
            interactive = true;
        } else if (strcmp(argv[i], "--keys-after-open") == 0) {
            keys_after_open = true;
        } else if (strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
            output = argv[++i];
        } else {
            divisor = static_cast<uint32_t>(atoi(argv[i]));
        }
    }
    if (output != nullptr && strcmp(output, "pipewire") != 0 && strcmp(output, "pulse") != 0) {
        fprintf(stderr, "hold_tone: --output is pipewire or pulse, not %s\n", output);
        return 2;
    }
    struct sigaction stop;
    memset(&stop, 0, sizeof stop);
    stop.sa_handler = on_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    std::string why;
    if (output == nullptr ? speaker::PwOut::server_socket_exists()
                          : strcmp(output, "pipewire") == 0) {
        speaker::PwOut audio;
        audio.set_interactive(interactive);
        if (audio.open(&why)) {
            return hold(audio, keys_after_open, divisor);
        }
        if (output != nullptr) {
            fprintf(stderr, "hold_tone: %s\n", why.c_str());
            return 1;
        }
    }
    speaker::PulseOut audio;
    audio.set_interactive(interactive);
    if (!audio.open(&why)) {
        fprintf(stderr, "hold_tone: %s\n", why.c_str());
        return 1;
    }
    return hold(audio, keys_after_open, divisor);
}
