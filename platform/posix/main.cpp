// Tonwick for Linux: the program on the terminal it was started from, with
// the PC speaker behind its ports.
//
// tonwick takes no arguments but the conventional --help and --version, and
// reads no environment for its own behaviour. Errors before the screen is
// touched are one line on stderr and status 1; a wrong argument is one line
// and status 2. A speaker that could not be reached for the last change is
// one line too, said after the screen, and status 1: ESC must not report a
// silence that it could not make, nor ENTER a tone.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform/ports_backend.h"
#include "platform/posix/terminal.h"
#include "tone/program.h"

namespace {

#ifndef TONWICK_VERSION
#define TONWICK_VERSION "1.0"
#endif

constexpr int kStartFailed = 1;
constexpr int kBadArgument = 2;

constexpr const char* kUsage =
    "usage: tonwick [--help | --version]\n"
    "\n"
    "A tone on the PC speaker that goes on sounding: it starts at 15000 Hz.\n"
    "  < or ,   10 Hz lower           ESC     silence it and end\n"
    "  > or .   10 Hz higher          ENTER   end and leave it sounding\n"
    "tonwick-speaker(1) finds and stops a tone left sounding. See tonwick(1).\n";

// The argument as one line: control characters (a newline among them)
// become '?'.
void print_argument(const char* argument) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(argument); *c != 0; ++c) {
        fputc(*c < 0x20 || *c == 0x7f ? '?' : *c, stderr);
    }
}

// The first argument decides: --help and --version answer and end, anything
// else is refused. -1: no arguments, run the program.
int answer_arguments(int argc, char** argv) {
    if (argc < 2) {
        return -1;
    }
    if (strcmp(argv[1], "--help") == 0) {
        fputs(kUsage, stdout);
        return fflush(stdout) == 0 ? 0 : kStartFailed;
    }
    if (strcmp(argv[1], "--version") == 0) {
        fputs("tonwick " TONWICK_VERSION "\n", stdout);
        return fflush(stdout) == 0 ? 0 : kStartFailed;
    }
    fputs("tonwick: unknown argument '", stderr);
    print_argument(argv[1]);
    fputs("' (tonwick takes none; see tonwick --help)\n", stderr);
    return kBadArgument;
}

int fail(const char* what, const char* cause) {
    fprintf(stderr, "tonwick: %s%s\n", what, cause);
    return kStartFailed;
}

}  // namespace

int main(int argc, char** argv) {
    const int answered = answer_arguments(argc, argv);
    if (answered >= 0) {
        return answered;
    }

    // The terminal first: bringing up the ports may start the speaker
    // service, and there is no point in that without a terminal.
    if (!posix::terminal_open()) {
        char cause[160];
        snprintf(cause, sizeof cause, " (%s): tonwick needs a terminal to run in", strerror(errno));
        return fail("no terminal", cause);
    }

    char why[1024] = "";
    if (!platform::ports_open(why, sizeof why)) {
        why[sizeof why - 1] = '\0';
        return fail("", why[0] != '\0' ? why : "the speaker cannot be reached");
    }

    if (!posix::terminal_enter_raw()) {
        char cause[160];
        snprintf(cause, sizeof cause, " (%s)", strerror(errno));
        return fail("cannot set up the terminal", cause);
    }

    const int status = tone::run();
    posix::terminal_restore();
    if (!platform::ports_close(why, sizeof why)) {
        why[sizeof why - 1] = '\0';
        return fail("", why);
    }
    return status;
}
