// A band-limited renderer for a signal that changes value at exact clock
// ticks, such as the PC speaker's 1-bit output.
//
// Sampling a square wave point by point folds its harmonics above half the
// sample rate back into the audible band. Instead, each change of value is
// drawn as a band-limited step: the integral of a Kaiser-windowed sinc, placed
// at the change's exact, fractional sample time. The step is split into the
// ideal step, which is exact, and a short residual (the band-limited step
// minus the ideal one), which comes from a table of polynomials of the
// change's phase between two samples (step_table.h).
//
// The residual reaches kTaps samples; its centre, where the ideal step sits,
// lies kDelay samples after the change, so the output runs kDelay samples
// behind the input.
//
// Time is exact: sample n is at tick n * clock / rate, a rational number kept
// in integers, so nothing drifts however long the renderer runs. The output
// does not depend on how it is read: the same steps read in any pieces give
// the same samples, bit for bit.
//
// Use, in four verbs:
//   tick_of_frame(frame() + n)  the tick up to which steps must be in
//   step(tick, value)           the signal takes `value` at `tick`
//                               (steps() takes many at once, for less)
//   read(out, n)                the next n samples, at most kMaxRead
//                               (drain() hands them to a function instead)
//   settled()                   no step is still shaping the output
// and skip(n) to move on through samples that would all be value().
// Nothing here allocates or locks after construction. A renderer is a plain
// value: a copy goes on from where the original was, to the same samples.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/speaker/render/step_kernel.h"
#include "platform/speaker/render/step_table.h"

namespace speaker {

class BlepRenderer {
  public:
    // Length of the band-limited step in samples, and its centre.
    static constexpr unsigned kTaps = step_table::kTaps;
    static constexpr unsigned kDelay = step_table::kDelay;
    // Samples read() hands out at once.
    static constexpr size_t kMaxRead = 256;

    // Steps are given in ticks of `clock_hz`; samples come out at
    // `sample_rate`.
    BlepRenderer(uint32_t clock_hz, uint32_t sample_rate);

    // The first tick at or after the time of frame `frame`:
    // ceil(frame * clock / rate).
    uint64_t tick_of_frame(uint64_t frame) const;
    // The next frame read() hands out.
    uint64_t frame() const { return frame_; }

    // The signal takes `value` at `tick`. Ticks must not go back, and must
    // lie from tick_of_frame(frame()) to tick_of_frame(frame() + kMaxRead).
    void step(uint64_t tick, double value) { steps(&tick, &value, 1); }
    // The same for `count` steps in time order: values[i] at ticks[i].
    void steps(const uint64_t* ticks, const double* values, size_t count);
    // A square wave's changes up to tick `until` (step_kernel.h): the same
    // samples as steps() with them, for less. Leaves `square` at the first
    // change after `until`.
    using Square = step_kernel::Square;
    void square(Square* square, uint64_t until);

    // Hands out the next `frames` samples (at most kMaxRead). Every step up
    // to tick_of_frame(frame() + frames) must be in.
    void read(double* out, size_t frames) {
        drain(frames, [out](size_t i, double sample) { out[i] = sample; });
    }
    // The same samples, handed to `sink(i, sample)` for i from 0 to
    // frames - 1 in order, so that a caller can filter them on the way out.
    template <typename Sink>
    void drain(size_t frames, Sink&& sink);

    // Moves time on by `frames` while settled(): the samples would all be
    // value().
    void skip(uint64_t frames);

    // The value the last step set.
    double value() const { return value_; }
    // No step shapes any sample from frame() on: they all equal value().
    bool settled() const { return frame_ >= busy_until_; }
    // How many samples from frame() on steps still shape: from then on they
    // all equal value(), as long as no step comes.
    uint64_t busy() const { return busy_until_ > frame_ ? busy_until_ - frame_ : 0; }

  private:
    // Samples a read may leave shaped by steps in: the longest a step can lie
    // ahead of the read position, plus the step's length.
    static constexpr size_t kSpan = kMaxRead + 1 + kTaps;
    // The residual's buffer also holds the vectors of kPad samples that a
    // step's last one reaches into.
    static constexpr size_t kResidualSpan =
        (kMaxRead + 1) / step_table::kPad * step_table::kPad + kTaps + step_table::kPad;
    // An ideal_ entry with no new value: all ones, a NaN that no step sets.
    static constexpr uint64_t kNoValue = ~uint64_t{0};

    // Where frame_ lies: base_tick_ is the first tick at or after it, and
    // base_behind_ how far frame_ lies before that tick, in 1/clock of a
    // frame (base_tick_ * rate - frame_ * clock, from 0 to rate - 1).
    void locate_frame();
    // Moves the buffers on by `frames` once they have been read.
    void advance(size_t frames);
    static const step_kernel::Kernel& kernel();
    step_kernel::Timing timing() const;
    // Steps reach up to frame() + end.
    void reach(size_t end) {
        if (end != 0 && frame_ + end > busy_until_) {
            busy_until_ = frame_ + end;
        }
    }

    uint32_t clock_;
    uint32_t rate_;
    uint64_t per_clock_;    // 2^64 / clock, rounded up
    uint64_t phase_scale_;  // 2^64 / clock, rounded down
    uint64_t frame_ = 0;
    uint64_t base_tick_ = 0;
    uint64_t base_behind_ = 0;
    uint64_t busy_until_ = 0;  // the first frame no step reaches
    double value_ = 0;         // the value of the latest step
    uint64_t level_;           // the ideal signal at the read position, as bits

    // From frame_ on: the residuals of the steps, and the ideal signal's new
    // values (as bits) where it changes, kNoValue elsewhere.
    alignas(32) float residual_[kResidualSpan] = {};
    uint64_t ideal_[kSpan];
};

template <typename Sink>
void BlepRenderer::drain(size_t frames, Sink&& sink) {
    if (frames > kMaxRead) {
        frames = kMaxRead;
    }
    // The ideal signal takes its new values by a select, not a branch: at
    // high pitches it changes at most frames, in no pattern a branch
    // predictor could follow.
    uint64_t level = level_;
    for (size_t i = 0; i < frames; ++i) {
        const uint64_t ideal = ideal_[i];
        level = ideal != kNoValue ? ideal : level;
        double value;
        memcpy(&value, &level, sizeof value);
        sink(i, value + residual_[i]);
    }
    level_ = level;
    advance(frames);
}

}  // namespace speaker
