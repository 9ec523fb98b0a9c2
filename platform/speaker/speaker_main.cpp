// tonwick-speaker: the user's speaker service, and the two commands that
// find and stop a tone that was left sounding.
//
//   tonwick-speaker status   whether a tone sounds, and at what pitch
//   tonwick-speaker off      silences the speaker; the service then ends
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

int usage() {
    fprintf(stderr,
            "usage: tonwick-speaker status   tell whether a tone sounds and its pitch\n"
            "       tonwick-speaker off      silence the speaker\n");
    return 2;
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

// Connects to a running service, never starting one. 0: connected; else the
// exit status, with the message printed.
int reach(speaker::Link* link, speaker::Place* place) {
    std::string why;
    if (!speaker::find_own_place(place, &why)) {
        return fail(why);
    }
    switch (link->open(*place, &why)) {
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
    const int reached = reach(&link, &place);
    if (reached != 0) {
        return reached < 0 ? 0 : reached;
    }
    speaker::SpeakerState state;
    if (!link.status(&state)) {
        return lost(link, place);
    }
    printf("%s\n", describe(state).c_str());
    return 0;
}

int off() {
    speaker::Link link(speaker::Link::Role::kCommand);
    speaker::Place place;
    const int reached = reach(&link, &place);
    if (reached != 0) {
        return reached < 0 ? 0 : reached;
    }
    speaker::SpeakerState before;
    uint8_t control = 0;
    // As tonwick's own stop: read port 61h, write it back with the gate and
    // the speaker data off.
    if (!link.status(&before) || !link.in(kPortSystemControl, &control) ||
        !link.out(kPortSystemControl, static_cast<uint8_t>(control & ~kSpeakerBits))) {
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
    if (argc == 4 && strcmp(argv[2], speaker::kReadyFdFlag) == 0) {
        char* end = nullptr;
        const long fd = strtol(argv[3], &end, 10);
        if (end == argv[3] || *end != '\0' || fd < 0 || fd > 1024) {
            return usage();
        }
        ready_fd = static_cast<int>(fd);
    } else if (argc != 2) {
        return usage();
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
    if (argc >= 2 && strcmp(argv[1], speaker::kServeFlag) == 0) {
        return serve(argc, argv);
    }
    if (argc == 2 && strcmp(argv[1], "status") == 0) {
        return status();
    }
    if (argc == 2 && strcmp(argv[1], "off") == 0) {
        return off();
    }
    return usage();
}
