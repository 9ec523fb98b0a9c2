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
// The service itself is started by tonwick (`--serve`), not by hand.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/speaker/link.h"
#include "platform/speaker/place.h"
#include "platform/speaker/service.h"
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

std::string describe(const speaker::SpeakerState& state) {
    if (!state.sounding) {
        return "silent";
    }
    char text[80];
    snprintf(text, sizeof text, "sounding at %.1f Hz (divisor %u)",
             static_cast<double>(kTimerClockHz) / state.divisor, state.divisor);
    return text;
}

// Connects to a running service, never starting one. 0: connected; else the
// exit status, with the message printed.
int reach(speaker::Link* link) {
    std::string why;
    if (!speaker::check_plain_ids(&why)) {
        return fail(why);
    }
    speaker::Place place;
    if (!speaker::find_place(speaker::PlaceRoots::of_this_process(), &place, &why)) {
        return fail(why);
    }
    switch (link->open(place, &why)) {
        case speaker::Link::Opened::kConnected:
            return 0;
        case speaker::Link::Opened::kNoService:
            printf("%s\n", kNoService);
            return -1;
        case speaker::Link::Opened::kFailed:
            break;
    }
    return fail(why);
}

int status() {
    speaker::Link link;
    const int reached = reach(&link);
    if (reached != 0) {
        return reached < 0 ? 0 : reached;
    }
    speaker::SpeakerState state;
    if (!link.status(&state)) {
        return fail("the speaker service did not answer");
    }
    printf("%s\n", describe(state).c_str());
    return 0;
}

int off() {
    speaker::Link link;
    const int reached = reach(&link);
    if (reached != 0) {
        return reached < 0 ? 0 : reached;
    }
    speaker::SpeakerState before;
    uint8_t control = 0;
    // As tonwick's own stop: read port 61h, write it back with the gate and
    // the speaker data off.
    if (!link.status(&before) || !link.in(kPortSystemControl, &control) ||
        !link.out(kPortSystemControl, static_cast<uint8_t>(control & ~kSpeakerBits))) {
        return fail("the speaker service did not answer");
    }
    speaker::SpeakerState after;
    if (!link.status(&after)) {
        return fail("the speaker service did not answer");
    }
    if (before.sounding) {
        printf("silenced (it was %s)\n", describe(before).c_str());
    } else {
        printf("silent already\n");
    }
    return 0;
}

// `--serve [--ready-fd N]`, as tonwick starts the service.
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
    return speaker::serve(ready_fd);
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
