// tonwick-speaker: the user's speaker service, and the two commands that
// find and stop a tone that was left sounding.
//
//   tonwick-speaker status      whether a tone sounds, and at what pitch
//   tonwick-speaker off         silences the speaker; the service then ends
//   tonwick-speaker --help      the usage, on stdout
//   tonwick-speaker --version
//
// A 15 kHz tone may be inaudible to whoever left it sounding and still
// bother the people and animals nearby: these commands are how anyone who
// shares the user's session finds it and stops it. Neither starts a service.
// The service itself is started by tonwick (`--serve`), not by hand. It is
// a program of its own beside this one, tonwick-speaker-service, since it
// alone needs the audio libraries: the commands load none of them and
// answer at once.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/speaker/link.h"
#include "platform/speaker/pc_beeper.h"
#include "platform/speaker/place.h"
#include "platform/speaker/protocol.h"
#include "platform/speaker/service_start.h"

namespace {

using namespace pc_speaker;

constexpr const char* kNoService = "no speaker service is running";

#ifndef TONWICK_VERSION
#define TONWICK_VERSION "1.0"
#endif

constexpr int kBadArgument = 2;

constexpr const char* kUsage =
    "usage: tonwick-speaker status   tell whether a tone sounds and its pitch\n"
    "       tonwick-speaker off      silence the speaker\n"
    "       tonwick-speaker --help | --version\n"
    "\n"
    "The speaker service of tonwick(1), which starts it. See tonwick-speaker(1).\n";

// Refuses an argument in one line that names it; control characters (a
// newline among them) are shown as '?'.
int refuse(const char* what, const char* argument) {
    std::string shown(argument);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    fprintf(stderr, "tonwick-speaker: %s '%s' (see tonwick-speaker --help)\n", what, shown.c_str());
    return kBadArgument;
}

int fail(const std::string& why) {
    fprintf(stderr, "tonwick-speaker: %s\n", why.c_str());
    return 1;
}

std::string pitch(uint32_t divisor) {
    char text[64];
    snprintf(text, sizeof text, "%.1f Hz (divisor %u)",
             static_cast<double>(kTimerClockHz) / divisor, divisor);
    return text;
}

std::string describe(const speaker::SpeakerState& state) {
    if (!state.sounding) {
        return "silent";
    }
    const std::string sounding = "sounding at " + pitch(state.divisor);
    switch (state.playing) {
        case speaker::Playing::kNothing:
            return sounding + ", but no audio device is playing it: retrying";
        case speaker::Playing::kSoundCard:
            break;
        case speaker::Playing::kPcSpeaker: {
            // The kernel's driver takes whole Hz: a few divisors it cannot make.
            const uint32_t made =
                speaker::PcBeeper::driver_count(speaker::PcBeeper::tone_value(state.divisor));
            if (made != state.divisor && made != 0) {
                return sounding + " on the PC speaker, which sounds " + pitch(made) +
                       ", the nearest it can make";
            }
            return sounding + " on the PC speaker";
        }
    }
    return sounding;
}

// Connects to a running service, never starting one, and asks at once for
// its state (and with `control`, port 61h). 0: connected, with the answers;
// else the exit status, with the message printed.
int reach(speaker::Link* link, speaker::Place* place, speaker::SpeakerState* state,
          uint8_t* control = nullptr) {
    std::string why;
    if (!speaker::find_own_place(place, &why)) {
        return fail(why);
    }
    switch (link->open_asking(*place, &why, state, kPortSystemControl, control)) {
        case speaker::Link::Opened::kConnected:
            return 0;
        case speaker::Link::Opened::kNoService:
            printf("%s\n", kNoService);
            return -1;
        case speaker::Link::Opened::kNoAnswer:
            return fail(why + "; the tone may still sound");
        case speaker::Link::Opened::kBusy:
        case speaker::Link::Opened::kFailed:
            break;
    }
    return fail(why);
}

// A connection lost in the middle: a service that ended as it was asked is
// as good as none; one that stopped answering may still hold the tone.
int lost(const speaker::Link& link, const speaker::Place& place) {
    if (!link.timed_out()) {
        printf("%s\n", kNoService);
        return 0;
    }
    return fail(speaker::no_answer_from(place) + "; the tone may still sound");
}

int status() {
    speaker::Link link(speaker::Link::Role::kCommand);
    speaker::Place place;
    speaker::SpeakerState state;
    const int reached = reach(&link, &place, &state);
    if (reached != 0) {
        return reached < 0 ? 0 : reached;
    }
    printf("%s\n", describe(state).c_str());
    return 0;
}

int off() {
    speaker::Link link(speaker::Link::Role::kCommand);
    speaker::Place place;
    // As tonwick's own stop: read port 61h, write it back with the gate and
    // the speaker data off.
    speaker::SpeakerState before;
    uint8_t control = 0;
    const int reached = reach(&link, &place, &before, &control);
    if (reached != 0) {
        return reached < 0 ? 0 : reached;
    }
    if (!link.out(kPortSystemControl, static_cast<uint8_t>(control & ~kSpeakerBits))) {
        return lost(link, place);
    }
    speaker::SpeakerState after;
    if (!link.status(&after)) {
        return lost(link, place);
    }
    if (before.sounding) {
        printf("silenced (it was %s)\n", describe(before).c_str());
    } else {
        printf("silent already\n");
    }
    return 0;
}

// Runs the service program that lies beside this one, with the same
// arguments: the readiness pipe stays open across the exec. What goes wrong
// before the service runs is reported on that pipe too.
int serve(int argc, char** argv) {
    int ready_fd = -1;
    int next = 2;
    if (argc > next && strcmp(argv[next], speaker::kReadyFdFlag) == 0) {
        if (argc == next + 1) {
            return refuse("a descriptor number must follow", argv[next]);
        }
        const char* value = argv[next + 1];
        char* end = nullptr;
        const long fd = strtol(value, &end, 10);
        if (end == value || *end != '\0' || fd < 0 || fd > 1024) {
            return refuse("not a descriptor number:", value);
        }
        ready_fd = static_cast<int>(fd);
        next += 2;
    }
    if (argc > next) {
        return refuse("unexpected argument", argv[next]);
    }
    const auto failed = [&](const std::string& why) {
        if (ready_fd < 0 || dprintf(ready_fd, "%c%s\n", speaker::kReadyFailed, why.c_str()) < 0) {
            fprintf(stderr, "tonwick-speaker: %s\n", why.c_str());
        }
        return 1;
    };
    std::string why;
    if (!speaker::check_plain_ids(&why)) {
        return failed(why);
    }
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return failed("the speaker service did not start: /proc/self/exe cannot be read");
    }
    std::string program(self, static_cast<size_t>(n));
    program.erase(program.rfind('/') + 1);
    program += speaker::kServiceProgram;
    argv[0] = const_cast<char*>(program.c_str());
    execv(program.c_str(), argv);
    return failed("the speaker service did not start: cannot run " + program + ": " +
                  strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(kUsage, stderr);
        return kBadArgument;
    }
    const char* command = argv[1];
    if (strcmp(command, speaker::kServeFlag) == 0) {
        return serve(argc, argv);
    }
    if (strcmp(command, "--help") == 0) {
        fputs(kUsage, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (strcmp(command, "--version") == 0) {
        fputs("tonwick-speaker " TONWICK_VERSION "\n", stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    const bool is_status = strcmp(command, "status") == 0;
    if (!is_status && strcmp(command, "off") != 0) {
        return refuse("unknown argument", command);
    }
    if (argc > 2) {
        return refuse("unexpected argument", argv[2]);
    }
    return is_status ? status() : off();
}
