#include "platform/speaker/render/synth.h"

#include <string.h>

#include <cmath>

namespace speaker {

namespace {

constexpr double kPi = 3.14159265358979323846;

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

Synth::Synth(uint32_t sample_rate)
    : blep_(pc_speaker::kTimerClockHz, sample_rate),
      keep_(std::exp(-2.0 * kPi * kDcBlockerHz / sample_rate)),
      keep2_(keep_ * keep_) {}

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
    // y[n] = keep * y[n-1] + d[n] with d[n] = x[n] - x[n-1], unrolled to
    // y[n] = keep^2 * y[n-2] + (d[n] + keep * d[n-1]): two interleaved
    // chains, so that each sample waits half as long on the one before. Every
    // frame uses the same formula whatever the block, so blocks of any size
    // give the same samples. On locals, so that the state stays in registers.
    const double keep = keep_;
    const double keep2 = keep2_;
    double x1 = x1_;
    double d1 = d1_;
    double y1 = y1_;
    double y2 = y2_;
    // Only where no step shapes the input may it come to rest: a high
    // tone's band-limited output can be as small as kSettled, and hold still
    // for a sample or two.
    const uint64_t quiet = blep_.busy();
    blep_.drain(frames, [&](size_t i, double x) {
        const double d = x - x1;
        double y = keep2 * y2 + (d + keep * d1);
        if (i >= quiet && std::fabs(y) < kSettled && d == 0.0) {
            // The input holds still and the output has decayed: rest, and
            // stay there while the input holds.
            y = 0.0;
            y1 = 0.0;
        }
        samples[i] = std::fabs(y) < kTiny ? 0.0f : static_cast<float>(2.0 * kLevel * y);
        x1 = x;
        d1 = d;
        y2 = y1;
        y1 = y;
    });
    x1_ = x1;
    d1_ = d1;
    y1_ = y1;
    y2_ = y2;
}

bool Synth::idle() const {
    return !model_.sounding() && blep_.settled() && x1_ == blep_.value() && d1_ == 0.0 &&
           y1_ == 0.0 && y2_ == 0.0;
}

}  // namespace speaker
