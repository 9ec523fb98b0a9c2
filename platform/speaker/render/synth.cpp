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
      pole_(1.0 - std::exp(-2.0 * kPi * kDcBlockerHz / sample_rate)),
      keep_(1.0 - pole_),
      keep2_(keep_ * keep_) {}

void Synth::out(uint16_t port, uint8_t value) {
    const bool was_level = model_.level();
    const bool was_sounding = model_.sounding();
    model_.out(port, value);
    const bool level = model_.level();
    const bool sounding = model_.sounding();

    if (sounding && !was_sounding) {
        // A tone starts: from rest to the middle of its swing, a half-size
        // edge up or down.
        count_ = model_.divisor();
        mean_ = mean_of(count_);
        offset_ = mean_ - dc_;
    } else if (!sounding && was_sounding) {
        // A tone stops: back to rest, a half-size edge.
        offset_ = (level ? 1.0 : 0.0) - dc_;
    } else if (!sounding && level != was_level) {
        // A click with no tone: half a swing each way from the middle.
        offset_ = 0.5 - dc_;
    } else {
        // A new count waits for the end of the half-cycle, which edge()
        // sees; other writes leave the sound as it is.
        return;
    }
    draw(model_.now());
}

uint8_t Synth::in(uint16_t port) {
    return model_.in(port);
}

void Synth::edge(uint64_t tick) {
    // A new count takes effect at this edge, and with it the square's mean.
    if (model_.sounding() && model_.divisor() != count_) {
        count_ = model_.divisor();
        const double mean = mean_of(count_);
        offset_ += mean - mean_;
        mean_ = mean;
    }
    draw(tick);
}

void Synth::render(float* samples, size_t frames) {
    while (frames > 0) {
        const size_t n = frames < BlepRenderer::kMaxRead ? frames : BlepRenderer::kMaxRead;
        const uint64_t end = blep_.tick_of_frame(blep_.frame() + n);
        model_.run(end - model_.now(), [this](uint64_t tick, bool) { edge(tick); });
        if (idle()) {
            // At rest every sample is zero and nothing changes: the same as
            // the loop below gives, for nothing.
            blep_.skip(n);
            memset(samples, 0, n * sizeof samples[0]);
            samples += n;
            frames -= n;
            continue;
        }
        blep_.read(block_, n);

        // The DC blocker, dc[n] = keep * dc[n-1] + pole * x[n], unrolled to
        // dc[n] = keep^2 * dc[n-2] + pole * (x[n] + keep * x[n-1]): two
        // interleaved chains, so that each sample waits half as long on the
        // one before. Every frame uses the same formula whatever the block,
        // so blocks of any size give the same samples. On locals, so that the
        // state stays in registers.
        double dc1 = dc_;   // dc[n-1]
        double dc2 = dc2_;  // dc[n-2]
        double last = last_;
        for (size_t i = 0; i < n; ++i) {
            const double x = block_[i];
            double y = x - dc1;
            if (x == last && std::fabs(y) < kSettled) {
                // The input holds still and the output has decayed: rest.
                dc1 = x;
                dc2 = x;
                y = 0.0;
            } else {
                const double dc = keep2_ * dc2 + pole_ * (x + keep_ * last);
                dc2 = dc1;
                dc1 = dc;
            }
            last = x;
            samples[i] = std::fabs(y) < kTiny ? 0.0f : static_cast<float>(2.0 * kLevel * y);
        }
        dc_ = dc1;
        dc2_ = dc2;
        last_ = last;
        samples += n;
        frames -= n;
    }
}

bool Synth::idle() const {
    return !model_.sounding() && blep_.settled() && dc_ == blep_.value() && dc2_ == dc_ &&
           last_ == dc_;
}

}  // namespace speaker
