// The renderer's hot path: adding steps to its buffers. Inside the
// renderer; its own header so that the tests can hold the two versions
// against each other.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace speaker::step_kernel {

// Where the renderer's buffers start, in time.
struct Timing {
    uint64_t base_tick;    // the first tick at or after sample 0
    uint64_t base_behind;  // how far sample 0 lies before it, in 1/clock of a frame
    uint32_t clock;
    uint32_t rate;
    uint64_t per_clock;    // 2^64 / clock, rounded up
    uint64_t phase_scale;  // 2^64 / clock, rounded down
};

// The buffers the steps go into, from sample 0: the residual, and the ideal
// signal's new values (as bits) where they take effect. `value` is the
// signal's value before the first step, and is left at the last one's.
struct Buffers {
    float* residual;
    uint64_t* ideal;
    double* value;
};

// A square wave's level changes: the signal takes value[next] at `tick`,
// value[!next] half[next] ticks later, and so on.
struct Square {
    uint64_t tick;
    unsigned next;
    uint32_t half[2];
    double value[2];
};

// Each adds steps and returns one past the last sample a step's residual
// reaches, or 0 when no step changed the value.
//   steps:  values[i] at ticks[i], in time order.
//   square: the square's changes up to tick `until`, leaving `square` at the
//           first one after it.
// Eight floats at a time with AVX2, and four with SSE2, which every x86-64
// has; neither uses FMA, and both round every sum alike, so that they give
// the same samples bit for bit. The square gives the same samples as its
// changes given one by one.
struct Kernel {
    size_t (*steps)(const Timing& timing, const Buffers& buffers, const uint64_t* ticks,
                    const double* values, size_t count);
    size_t (*square)(const Timing& timing, const Buffers& buffers, Square* square, uint64_t until);
};

extern const Kernel kAvx2;
extern const Kernel kPortable;

// The version for this machine.
const Kernel& best();
bool have_avx2();

}  // namespace speaker::step_kernel
