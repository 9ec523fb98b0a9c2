// The monotonic clock, as the terminal console, the speaker service and its
// clients count time: deadlines, lingers and retries, never the wall clock,
// which may jump; and the waits they bound with it.
#pragma once

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <time.h>

namespace posix {

inline int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t monotonic_ms() {
    return monotonic_ns() / 1000000;
}

// Sleeps for `ms` milliseconds (under a second), signals or not.
inline void sleep_ms(int ms) {
    timespec ts{0, static_cast<long>(ms) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

enum class Waited : uint8_t { kReady, kTimedOut, kFailed };

// Waits until `fd` has one of `events` or the monotonic clock reaches
// `deadline_ms`, through any signal.
inline Waited wait_until(int fd, short events, int64_t deadline_ms) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int64_t left = deadline_ms - monotonic_ms();
        const int n = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n > 0) {
            return Waited::kReady;
        }
        if (n == 0) {
            return Waited::kTimedOut;
        }
        if (errno != EINTR) {
            return Waited::kFailed;
        }
    }
}

}  // namespace posix
