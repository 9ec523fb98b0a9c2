// The monotonic clock, as the speaker's service and its clients count time:
// deadlines, lingers and retries, never the wall clock, which may jump.
#pragma once

#include <stdint.h>
#include <time.h>

namespace speaker {

inline int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t monotonic_ms() {
    return monotonic_ns() / 1000000;
}

}  // namespace speaker
