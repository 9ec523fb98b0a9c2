#include "platform/speaker/render/synth.h"

#include <string.h>

#include <cmath>

#include "platform/speaker/render/pi.h"

namespace speaker {

namespace {

// Below this the output (before scaling, where the square swings by 1) is
// taken as settled: -146 dBFS once scaled, under any float's precision at
// the output level.
constexpr double kSettled = 1e-7;

// Output values this small are written as zero, so that no subnormal float
// reaches the sound card.
constexpr double kTiny = 1e-20;

// The square's mean for count N: OUT2 is high for ceil(N/2) of N ticks.
double mean_of(uint32_t count) {
    if (count == 0) {
        return 0.5;
    }
    return static_cast<double>((count + 1) / 2) / static_cast<double>(count);
}

}  // namespace

namespace dc_kernel {

namespace {

template <unsigned kLanes>
struct Vector;
template <>
struct Vector<4> {
    typedef double type __attribute__((vector_size(32), aligned(8), may_alias));
    typedef int64_t mask __attribute__((vector_size(32)));
    typedef float out __attribute__((vector_size(16), aligned(4), may_alias));
};
template <>
struct Vector<2> {
    typedef double type __attribute__((vector_size(16), aligned(8), may_alias));
    typedef int64_t mask __attribute__((vector_size(16)));
    typedef float out __attribute__((vector_size(8), aligned(4), may_alias));
};

// The DC blocker four frames at a time, from frame `from` on: d[-3] on are
// the input's differences, y[0] to y[3] the last four outputs, left at the
// last four done. Stops before four frames where the output may come to
// rest (after `busy`, where no step shapes the input), or where fewer than
// four are left, and returns where: the caller does those frames one at a
// time, with the same formula.
template <unsigned kLanes>
__attribute__((always_inline)) inline size_t run(const double* keep, const double* d, size_t from,
                                                 size_t frames, size_t busy, double* y,
                                                 float* samples) {
    using V = typename Vector<kLanes>::type;
    using M = typename Vector<kLanes>::mask;
    using F = typename Vector<kLanes>::out;
    constexpr unsigned kGroup = 4 / kLanes;  // vectors per four frames
    const V zero = {};
    const V k1 = keep[0] - zero;
    const V k2 = keep[1] - zero;
    const V k3 = keep[2] - zero;
    const V k4 = keep[3] - zero;
    const V half = 2.0 * Synth::kLevel - zero;
    const V tiny = kTiny - zero;
    const V settled = kSettled - zero;
    const M magnitude = M{} + 0x7FFFFFFFFFFFFFFF;
    V last[kGroup];
    for (unsigned g = 0; g < kGroup; ++g) {
        last[g] = *reinterpret_cast<const V*>(y + g * kLanes);
    }
    size_t i = from;
    for (; i + 4 <= frames; i += 4) {
        V next[kGroup];
        M rest = M{};
#pragma GCC unroll 4
        for (unsigned g = 0; g < kGroup; ++g) {
            const double* p = d + i + g * kLanes;
            const V d0 = *reinterpret_cast<const V*>(p);
            const V u =
                (d0 + k1 * *reinterpret_cast<const V*>(p - 1)) +
                (k2 * *reinterpret_cast<const V*>(p - 2) + k3 * *reinterpret_cast<const V*>(p - 3));
            next[g] = k4 * last[g] + u;
            rest |= (reinterpret_cast<V>(reinterpret_cast<M>(next[g]) & magnitude) < settled) &
                    (d0 == zero);
        }
        if (i + 4 > busy) {
            bool any = false;
            for (unsigned l = 0; l < kLanes; ++l) {
                any = any || rest[l] != 0;
            }
            if (any) {
                break;
            }
        }
#pragma GCC unroll 4
        for (unsigned g = 0; g < kGroup; ++g) {
            last[g] = next[g];
            // No subnormal float reaches the sound card.
            const M big = reinterpret_cast<V>(reinterpret_cast<M>(last[g]) & magnitude) >= tiny;
            const V out = reinterpret_cast<V>(reinterpret_cast<M>(half * last[g]) & big);
            *reinterpret_cast<F*>(samples + i + g * kLanes) = __builtin_convertvector(out, F);
        }
    }
    for (unsigned g = 0; g < kGroup; ++g) {
        *reinterpret_cast<V*>(y + g * kLanes) = last[g];
    }
    return i;
}

}  // namespace

__attribute__((target("avx2"))) size_t run_avx2(const double* keep, const double* d, size_t from,
                                                size_t frames, size_t busy, double* y,
                                                float* samples) {
    return run<4>(keep, d, from, frames, busy, y, samples);
}

size_t run_portable(const double* keep, const double* d, size_t from, size_t frames, size_t busy,
                    double* y, float* samples) {
    return run<2>(keep, d, from, frames, busy, y, samples);
}

Run best() {
    return __builtin_cpu_supports("avx2") ? run_avx2 : run_portable;
}

}  // namespace dc_kernel

Synth::Synth(uint32_t sample_rate) : blep_(pc_speaker::kTimerClockHz, sample_rate), keep_{} {
    const double keep = std::exp(-2.0 * kPi * kDcBlockerHz / sample_rate);
    keep_[0] = keep;
    keep_[1] = keep * keep;
    keep_[2] = keep_[1] * keep;
    keep_[3] = keep_[1] * keep_[1];
}

void Synth::out(uint16_t port, uint8_t value) {
    const bool was_level = model_.level();
    const bool was_sounding = model_.sounding();
    model_.out(port, value);
    recount_ = true;
    changed_ = false;
    steady_ = false;
    const bool level = model_.level();
    const bool sounding = model_.sounding();

    if (sounding && !was_sounding) {
        // A tone starts: from rest to the middle of its swing, a half-size
        // edge up or down.
        count_ = model_.divisor();
        mean_ = mean_of(count_);
        offset_ = mean_ - dc();
    } else if (!sounding && was_sounding) {
        // A tone stops: back to rest, a half-size edge.
        offset_ = (level ? 1.0 : 0.0) - dc();
    } else if (!sounding && level != was_level) {
        // A click with no tone: half a swing each way from the middle.
        offset_ = 0.5 - dc();
    } else {
        // A new count waits for the end of the half-cycle, which the next
        // level change sees; other writes leave the sound as it is.
        return;
    }
    draw(now());
}

uint8_t Synth::in(uint16_t port) {
    return model_.in(port);
}

void Synth::new_count() {
    // A new count takes effect at the level change that ends the half-cycle
    // it was written in, and with it the square's mean. Until the next port
    // write the count stays as it is.
    if (model_.sounding() && model_.divisor() != count_) {
        count_ = model_.divisor();
        const double mean = mean_of(count_);
        offset_ += mean - mean_;
        mean_ = mean;
    }
    recount_ = model_.divisor() != count_;
}

void Synth::run_to(uint64_t tick) {
    if (steady_) {
        run_steady_to(tick);
        return;
    }
    uint64_t ticks[kBatch];
    double values[kBatch];
    size_t count = 0;
    model_.run(tick - now(), [&](uint64_t at, bool high) {
        if (recount_) {
            new_count();
        }
        ticks[count] = at + lag_;
        values[count] = (high ? 1.0 : 0.0) - offset_;
        if (++count == kBatch) {
            blep_.steps(ticks, values, count);
            count = 0;
        }
        changed_ = true;
        last_change_ = at + lag_;
    });
    blep_.steps(ticks, values, count);

    // The first level change after a port write ends the half-cycle the write
    // came in, and takes any count that waited for it: from here on the tone
    // holds steady until the next write.
    if (changed_ && model_.sounding()) {
        steady_ = true;
        period_ = model_.divisor();
        // A rising change starts the high half, ceil(count / 2) ticks, a
        // falling one the low half.
        square_.half[0] = period_ / 2;
        square_.half[1] = (period_ + 1) / 2;
        square_.value[0] = 0.0 - offset_;
        square_.value[1] = 1.0 - offset_;
        square_.next = model_.level() ? 0 : 1;
        square_.tick = last_change_ + square_.half[model_.level() ? 1 : 0];
    }
}

void Synth::run_steady_to(uint64_t tick) {
    // The model, moved on in phase: whole periods leave it as it was.
    const uint64_t ticks_on = tick - now();
    const uint64_t rest = ticks_on % period_;
    model_.run(rest, [](uint64_t, bool) {});
    lag_ += ticks_on - rest;
    // The level changes, as the model gives them.
    blep_.square(&square_, tick);
}

void Synth::render(float* samples, size_t frames) {
    while (frames > 0) {
        const size_t n = frames < BlepRenderer::kMaxRead ? frames : BlepRenderer::kMaxRead;
        run_to(blep_.tick_of_frame(blep_.frame() + n));
        if (idle()) {
            // At rest every sample is zero and nothing changes: the same as
            // the loop below gives, for nothing.
            blep_.skip(n);
            memset(samples, 0, n * sizeof samples[0]);
            samples += n;
            frames -= n;
            continue;
        }

        dc_block(samples, n);
        samples += n;
        frames -= n;
    }
}

void Synth::dc_block(float* samples, size_t frames) {
    // y[n] = keep * y[n-1] + d[n], unrolled to
    //   y[n] = keep^4 * y[n-4] + ((d[n] + keep * d[n-1]) + (keep^2 * d[n-2] + keep^3 * d[n-3])):
    // four interleaved chains, so that four samples in a row depend only on
    // the four before and go through vector units together. Every frame uses
    // this formula whatever the block and the machine, so blocks of any size
    // give the same samples.
    //
    // Only where no step shapes the input may the output come to rest: a
    // high tone's band-limited output can be as small as kSettled and hold
    // still for a sample or two.
    const size_t busy = static_cast<size_t>(blep_.busy() < frames ? blep_.busy() : frames);
    double d[3 + BlepRenderer::kMaxRead];
    memcpy(d, d_, sizeof d_);
    double x1 = x1_;
    blep_.drain(frames, [&](size_t i, double x) {
        d[3 + i] = x - x1;
        x1 = x;
    });
    x1_ = x1;

    static const dc_kernel::Run run = dc_kernel::best();
    for (size_t i = 0; i < frames;) {
        i = run(keep_, d + 3, i, frames, busy, y_, samples);
        // One at a time: up to four frames where the output may come to
        // rest, or the last few.
        const size_t stop = i + 4 < frames ? i + 4 : frames;
        double y4 = y_[0];
        double y3 = y_[1];
        double y2 = y_[2];
        double y1 = y_[3];
        for (; i < stop; ++i) {
            const double* di = d + 3 + i;
            double y = keep_[3] * y4 +
                       ((di[0] + keep_[0] * di[-1]) + (keep_[1] * di[-2] + keep_[2] * di[-3]));
            if (i >= busy && std::fabs(y) < kSettled && di[0] == 0.0) {
                // The input holds still and the output has decayed: rest,
                // and stay there while the input holds.
                y = 0.0;
                y3 = 0.0;
                y2 = 0.0;
                y1 = 0.0;
            }
            samples[i] = std::fabs(y) < kTiny ? 0.0f : static_cast<float>(2.0 * kLevel * y);
            y4 = y3;
            y3 = y2;
            y2 = y1;
            y1 = y;
        }
        y_[0] = y4;
        y_[1] = y3;
        y_[2] = y2;
        y_[3] = y1;
    }
    memcpy(d_, d + frames, sizeof d_);
}

bool Synth::idle() const {
    return !model_.sounding() && blep_.settled() && x1_ == blep_.value() && d_[0] == 0.0 &&
           d_[1] == 0.0 && d_[2] == 0.0 && y_[0] == 0.0 && y_[1] == 0.0 && y_[2] == 0.0 &&
           y_[3] == 0.0;
}

}  // namespace speaker
