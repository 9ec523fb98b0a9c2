// Tonwick for Linux: the program on the terminal it was started from, with
// the PC speaker behind its ports.
//
// tonwick takes no arguments and reads no environment for its own
// behaviour. Errors before the screen is touched are one line on stderr and
// status 1. So is a speaker that could not be reached for the last change,
// said after the screen: ESC must not report a silence that it could not
// make, nor ENTER a tone.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform/ports_backend.h"
#include "platform/posix/terminal.h"
#include "tone/program.h"

namespace {

constexpr int kStartFailed = 1;

int fail(const char* what, const char* cause) {
    fprintf(stderr, "tonwick: %s%s\n", what, cause);
    return kStartFailed;
}

}  // namespace

int main() {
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
