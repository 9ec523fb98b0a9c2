// The monotonic clock, as the terminal console, the speaker service and its
// clients count time: deadlines, lingers and retries, never the wall clock,
// which may jump.
#pragma once

#include <errno.h>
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

}  // namespace posix
