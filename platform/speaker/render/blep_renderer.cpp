#include "platform/speaker/render/blep_renderer.h"

#include <assert.h>
#include <string.h>

#include "platform/speaker/render/step_kernel.h"
#include "platform/speaker/render/step_table.h"

namespace speaker {

namespace step_kernel {

namespace {

using namespace step_table;

template <unsigned kLanes>
struct Vector;
template <>
struct Vector<8> {
    typedef float type __attribute__((vector_size(32), aligned(4), may_alias));
    typedef int32_t mask __attribute__((vector_size(32)));
};
template <>
struct Vector<4> {
    typedef float type __attribute__((vector_size(16), aligned(4), may_alias));
    typedef int32_t mask __attribute__((vector_size(16)));
};

// Which lanes of the wrapped run go to the window's first vector, for a
// step o samples into it: lanes o and up.
alignas(32) constexpr int32_t kFirstLanes[kPad][kPad] = {
    {-1, -1, -1, -1, -1, -1, -1, -1}, {0, -1, -1, -1, -1, -1, -1, -1},
    {0, 0, -1, -1, -1, -1, -1, -1},   {0, 0, 0, -1, -1, -1, -1, -1},
    {0, 0, 0, 0, -1, -1, -1, -1},     {0, 0, 0, 0, 0, -1, -1, -1},
    {0, 0, 0, 0, 0, 0, -1, -1},       {0, 0, 0, 0, 0, 0, 0, -1}};

// The steps go into a window of kTaps + kPad samples, kept in registers and
// aligned to kPad samples in the residual's buffer: a step's kTaps taps
// start at its first sample `at`, anywhere in the window's first vector of
// kPad, and the table holds them in runs for each offset (step_table.h). The window
// moves on as the steps do, writing out what it leaves. Adding each step to
// memory instead would make each step wait for the one before: neighbouring
// steps overlap by all but a sample or two, at offsets a load cannot take
// from a store still on its way.
//
// Every sample's residual is the sum of the steps' taps in the order of the
// steps, from zero, so that it does not depend on where the window or the
// reads were. The window adds zeros beyond a step's taps, which change no
// sum.
//
// This runs for every level change, up to a million times a second, and is
// where the renderer spends its time.
template <unsigned kLanes>
struct Window {
    using V = typename Vector<kLanes>::type;
    static constexpr unsigned kVectors = (kTaps + kPad) / kLanes;
    static constexpr unsigned kMove = kPad / kLanes;  // vectors per move
    static constexpr unsigned kFractionBits = 32 - kSegmentBits;
    static_assert((kTaps + kPad) % kLanes == 0 && kPad % kLanes == 0, "whole vectors");
    static_assert(kTerms == 4 && kTaps == 4 * kPad, "cubics, in five vectors of kPad");

    explicit Window(float* into) : residual(into) {}

    float* residual;
    size_t base = 0;  // the first sample
    bool open = false;
    V w[kVectors] = {};

    __attribute__((always_inline)) void store() {
#pragma GCC unroll 16
        for (unsigned v = 0; v < kVectors; ++v) {
            *reinterpret_cast<V*>(residual + base + v * kLanes) = w[v];
        }
    }
    __attribute__((always_inline)) void load() {
#pragma GCC unroll 16
        for (unsigned v = 0; v < kVectors; ++v) {
            w[v] = *reinterpret_cast<const V*>(residual + base + v * kLanes);
        }
    }
    __attribute__((always_inline)) void close() {
        if (open) {
            store();
        }
    }

    // A step, ready to be added: its first sample, where its runs of taps
    // start in the table (step_table.h), which lanes of the wrapped run go to
    // the first vector, and its height times the powers of its phase within
    // the segment, in every lane. Work out the next step while adding one,
    // so that adding never waits on the chain of working one out.
    struct Step {
        size_t at;
        const float* taps;
        const int32_t* first;
        V a0, a1, a2, a3;
    };

    // A step of `delta` whose first sample is `at`, which it precedes by
    // `phase` (in 2^-32 of a frame): the top bits pick the table's segment,
    // the rest is the phase within it.
    __attribute__((always_inline)) static Step prepare(size_t at, uint32_t phase, float delta) {
        assert(at <= BlepRenderer::kMaxRead + 1);
        at = at < BlepRenderer::kMaxRead + 1
                 ? at
                 : BlepRenderer::kMaxRead + 1;  // keep within the buffer
        const unsigned segment = phase >> kFractionBits;
        const float f =
            static_cast<float>(static_cast<int32_t>(phase & ((1u << kFractionBits) - 1))) *
            (1.0f / (1u << kFractionBits));
        const float d1 = delta * f;
        const float d2 = d1 * f;
        const float d3 = d2 * f;
        const V zero = {};
        const size_t offset = at % kPad;
        return Step{at,
                    kTable + block(segment, 0) + kPad - offset,
                    kFirstLanes[offset],
                    delta - zero,
                    d1 - zero,
                    d2 - zero,
                    d3 - zero};
    }

    __attribute__((always_inline)) void add(const Step& step) {
        const size_t at = step.at;
        if (!open || at >= base + 2 * kPad) {
            close();
            open = true;
            base = at / kPad * kPad;
            load();
        } else if (at >= base + kPad) {
#pragma GCC unroll 16
            for (unsigned v = 0; v < kMove; ++v) {
                *reinterpret_cast<V*>(residual + base + v * kLanes) = w[v];
            }
#pragma GCC unroll 16
            for (unsigned v = 0; v + kMove < kVectors; ++v) {
                w[v] = w[v + kMove];
            }
            base += kPad;
#pragma GCC unroll 16
            for (unsigned v = kVectors - kMove; v < kVectors; ++v) {
                w[v] = *reinterpret_cast<const V*>(residual + base + v * kLanes);
            }
        }

        // The taps in a vector, from a run read at `c`: the cubics'
        // coefficients one block apart per power.
#define SPEAKER_TAPS(c)                                         \
    ((*reinterpret_cast<const V*>(c) * step.a0 +                \
      *reinterpret_cast<const V*>((c) + kBlock) * step.a1) +    \
     (*reinterpret_cast<const V*>((c) + 2 * kBlock) * step.a2 + \
      *reinterpret_cast<const V*>((c) + 3 * kBlock) * step.a3))
        // The middle three groups of kPad lanes, from the taps, their second
        // copy and the taps again, where no run straddles a cache line.
        constexpr unsigned kFrom[3] = {kTapsAt, kSecondAt + kPad - kSecondFrom, kTapsAt + 2 * kPad};
#pragma GCC unroll 16
        for (unsigned g = 0; g < 3; ++g) {
#pragma GCC unroll 16
            for (unsigned h = 0; h < kMove; ++h) {
                w[(g + 1) * kMove + h] += SPEAKER_TAPS(step.taps + kFrom[g] + h * kLanes);
            }
        }
        // The first and the last, from the wrapped run.
        using Mask = typename Vector<kLanes>::mask;
#pragma GCC unroll 16
        for (unsigned h = 0; h < kMove; ++h) {
            const Mask both =
                reinterpret_cast<Mask>(SPEAKER_TAPS(step.taps + kWrapAt + h * kLanes));
            const Mask first = *reinterpret_cast<const Mask*>(step.first + h * kLanes);
            w[h] += reinterpret_cast<V>(both & first);
            w[(kVectors - kMove) + h] += reinterpret_cast<V>(both & ~first);
        }
#undef SPEAKER_TAPS
    }
};

// Where a step at `tick` lands: its first sample `at`, and `behind`, how far
// it precedes it in 1/clock of a frame. The step lies `ahead` / clock frames
// after sample 0, exactly; the quotient by the clock comes from a
// multiplication by its reciprocal, exact while `ahead` stays below
// 2^64 / clock.
struct Place {
    size_t at;
    uint64_t behind;
};
__attribute__((always_inline)) inline Place place(const Timing& timing, uint64_t tick) {
    assert(tick >= timing.base_tick);
    const uint64_t ahead =
        tick >= timing.base_tick ? (tick - timing.base_tick) * timing.rate + timing.base_behind : 0;
    const auto quotient =
        static_cast<uint64_t>((static_cast<unsigned __int128>(ahead) * timing.per_clock) >> 64);
    const uint64_t rest = ahead - quotient * timing.clock;
    return Place{static_cast<size_t>(quotient) + (rest != 0 ? 1 : 0),
                 rest != 0 ? timing.clock - rest : 0};
}

__attribute__((always_inline)) inline uint32_t phase_of(uint64_t behind, uint64_t phase_scale) {
    return static_cast<uint32_t>((behind * phase_scale) >> 32);
}

template <unsigned kLanes>
__attribute__((always_inline)) inline size_t steps(const Timing& timing, const Buffers& buffers,
                                                   const uint64_t* ticks, const double* values,
                                                   size_t count) {
    using W = Window<kLanes>;
    // On locals, so that they stay in registers while the window's stores
    // go out.
    const Timing t = timing;
    double last = *buffers.value;
    size_t end = 0;
    W window(buffers.residual);
    for (size_t i = 0; i < count; ++i) {
        const double now = values[i];
        const double delta = now - last;
        last = now;
        if (delta == 0.0) {
            continue;
        }
        const Place p = place(t, ticks[i]);
        // Clamped to the buffers, if the step is out of contract.
        const typename W::Step step =
            W::prepare(p.at, phase_of(p.behind, t.phase_scale), static_cast<float>(delta));
        window.add(step);
        memcpy(&buffers.ideal[step.at + kDelay], &now, sizeof now);
        end = step.at + kTaps;
    }
    window.close();
    *buffers.value = last;
    return end;
}

template <unsigned kLanes>
__attribute__((always_inline)) inline size_t square(const Timing& timing, const Buffers& buffers,
                                                    Square* square, uint64_t until) {
    if (square->tick > until) {
        return 0;
    }
    // How many changes there are up to `until`, and where the next one is.
    const uint64_t half[2] = {square->half[0], square->half[1]};
    unsigned next = square->next;
    const uint64_t period = half[0] + half[1];
    const uint64_t periods = (until - square->tick) / period;
    const bool odd = until - square->tick - periods * period >= half[next];
    const size_t count = 2 * periods + (odd ? 2 : 1);
    const uint64_t first = square->tick;
    square->tick = first + periods * period + (odd ? period : half[next]);
    square->next = odd ? next : next ^ 1;

    // From one change to the next: half[k] * rate / clock frames, as whole
    // frames and 1/clock of one.
    const Timing t = timing;
    uint64_t frames[2];
    int64_t parts[2];
    for (unsigned k = 0; k < 2; ++k) {
        const uint64_t ahead = half[k] * t.rate;
        frames[k] =
            static_cast<uint64_t>((static_cast<unsigned __int128>(ahead) * t.per_clock) >> 64);
        parts[k] = static_cast<int64_t>(ahead - frames[k] * t.clock);
    }
    uint64_t bits[2];
    memcpy(bits, square->value, sizeof bits);
    const float delta[2] = {static_cast<float>(square->value[0] - square->value[1]),
                            static_cast<float>(square->value[1] - square->value[0])};

    using W = Window<kLanes>;
    W window(buffers.residual);
    size_t end = 0;
    Place p = place(t, first);
    const double before = *buffers.value;
    *buffers.value = square->value[next ^ ((count - 1) & 1)];
    if (square->value[next] != before) {
        // The first change, from whatever the signal was.
        const typename W::Step step = W::prepare(p.at, phase_of(p.behind, t.phase_scale),
                                                 static_cast<float>(square->value[next] - before));
        window.add(step);
        buffers.ideal[step.at + kDelay] = bits[next];
        end = step.at + kTaps;
    }
    if (square->value[0] == square->value[1] || count == 1) {
        window.close();
        return end;
    }
    // On to the next change: `behind` less the part of a frame, and a frame
    // more if that goes below zero; with masks, not a branch, for whether a
    // frame carries follows the phase in no pattern a branch predictor could
    // follow.
    auto advance = [&]() {
        const uint64_t behind = p.behind - static_cast<uint64_t>(parts[next]);
        const uint64_t carry = 0 - (behind >> 63);  // all ones when it went below zero
        p.behind = behind + (carry & t.clock);
        p.at += frames[next] + (carry & 1);
        next ^= 1;
    };
    advance();
    typename W::Step step = W::prepare(p.at, phase_of(p.behind, t.phase_scale), delta[next]);
    for (size_t i = 2; i < count; ++i) {
        buffers.ideal[step.at + kDelay] = bits[next];
        advance();
        const typename W::Step following =
            W::prepare(p.at, phase_of(p.behind, t.phase_scale), delta[next]);
        window.add(step);
        step = following;
    }
    buffers.ideal[step.at + kDelay] = bits[next];
    window.add(step);
    end = step.at + kTaps;
    window.close();
    return end;
}

}  // namespace

__attribute__((target("avx2"))) size_t steps_avx2(const Timing& timing, const Buffers& buffers,
                                                  const uint64_t* ticks, const double* values,
                                                  size_t count) {
    return steps<8>(timing, buffers, ticks, values, count);
}
__attribute__((target("avx2"))) size_t square_avx2(const Timing& timing, const Buffers& buffers,
                                                   Square* s, uint64_t until) {
    return square<8>(timing, buffers, s, until);
}
size_t steps_portable(const Timing& timing, const Buffers& buffers, const uint64_t* ticks,
                      const double* values, size_t count) {
    return steps<4>(timing, buffers, ticks, values, count);
}
size_t square_portable(const Timing& timing, const Buffers& buffers, Square* s, uint64_t until) {
    return square<4>(timing, buffers, s, until);
}

const Kernel kAvx2 = {steps_avx2, square_avx2};
const Kernel kPortable = {steps_portable, square_portable};

bool have_avx2() {
    return __builtin_cpu_supports("avx2");
}

const Kernel& best() {
    return have_avx2() ? kAvx2 : kPortable;
}

}  // namespace step_kernel

BlepRenderer::BlepRenderer(uint32_t clock_hz, uint32_t sample_rate)
    : clock_(clock_hz),
      rate_(sample_rate),
      // 2^64 / clock, rounded up, so that whole frames come out whole.
      per_clock_(~uint64_t{0} / clock_hz + 1),
      phase_scale_(~uint64_t{0} / clock_hz),
      level_(0) {
    // A step's position is exact while kMaxRead + 2 frames of 1/clock stay
    // below 2^64 / clock.
    assert(clock_hz <= (1u << 27));
    memset(ideal_, 0xFF, sizeof ideal_);
}

uint64_t BlepRenderer::tick_of_frame(uint64_t frame) const {
    // frame * clock / rate, rounded up, split so that no product overflows.
    const uint64_t whole = frame / rate_;
    const uint64_t part = (frame % rate_) * clock_;
    return whole * clock_ + (part + rate_ - 1) / rate_;
}

void BlepRenderer::locate_frame() {
    base_tick_ = tick_of_frame(frame_);
    // The same product as in tick_of_frame(), kept small: only the part of
    // frame_ past a whole second of frames matters.
    const uint64_t part = (frame_ % rate_) * clock_;
    base_behind_ = (part + rate_ - 1) / rate_ * rate_ - part;
}

const step_kernel::Kernel& BlepRenderer::kernel() {
    // Chosen once, for the machine.
    static const step_kernel::Kernel& chosen = step_kernel::best();
    return chosen;
}

step_kernel::Timing BlepRenderer::timing() const {
    return step_kernel::Timing{base_tick_, base_behind_, clock_, rate_, per_clock_, phase_scale_};
}

void BlepRenderer::steps(const uint64_t* ticks, const double* values, size_t count) {
    reach(kernel().steps(timing(), step_kernel::Buffers{residual_, ideal_, &value_}, ticks, values,
                         count));
}

void BlepRenderer::square(Square* square, uint64_t until) {
    const uint64_t last = tick_of_frame(frame_ + kMaxRead);
    assert(until <= last);
    assert(square->tick >= base_tick_);
    if (square->tick < base_tick_) {
        // Out of contract: changes before the read position are past
        // drawing. Move on to the first one at or after it, to keep within
        // the buffers.
        const uint64_t period = uint64_t{square->half[0]} + square->half[1];
        square->tick += (base_tick_ - square->tick) / period * period;
        while (square->tick < base_tick_) {
            square->tick += square->half[square->next];
            square->next ^= 1;
        }
    }
    reach(kernel().square(timing(), step_kernel::Buffers{residual_, ideal_, &value_}, square,
                          until < last ? until : last));
}

void BlepRenderer::advance(size_t frames) {
    // Move what later frames still hold to the front. Past busy_until_ the
    // buffers are clear already.
    const uint64_t busy = busy_until_ > frame_ ? busy_until_ - frame_ : 0;
    const size_t keep = busy > frames ? static_cast<size_t>(busy - frames) : 0;
    memmove(residual_, residual_ + frames, keep * sizeof residual_[0]);
    memmove(ideal_, ideal_ + frames, keep * sizeof ideal_[0]);
    const size_t clear = (busy > frames ? static_cast<size_t>(busy) : frames) - keep;
    memset(residual_ + keep, 0, clear * sizeof residual_[0]);
    memset(ideal_ + keep, 0xFF, clear * sizeof ideal_[0]);
    frame_ += frames;
    locate_frame();
}

void BlepRenderer::skip(uint64_t frames) {
    assert(settled());
    if (frames == 0 || !settled()) {
        return;
    }
    // busy_until_ lies behind frame_: every buffer is clear.
    memcpy(&level_, &value_, sizeof level_);
    frame_ += frames;
    locate_frame();
}

}  // namespace speaker
