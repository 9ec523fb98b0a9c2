// A band-limited renderer for a signal that changes value at exact clock
// ticks, such as the PC speaker's 1-bit output.
//
// Sampling a square wave point by point folds its harmonics above half the
// sample rate back into the audible band. Instead, each change of value is
// drawn as a band-limited step: the integral of a Kaiser-windowed sinc, placed
// at the change's exact, fractional sample time. The step is split into the
// ideal step, which is exact, and a short residual (the band-limited step
// minus the ideal one), which is read from a table of phases between two
// samples and interpolated linearly between neighbouring phases.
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
//   read(out, n)                the next n samples, at most kMaxRead
//   settled()                   no step is still shaping the output
// and skip(n) to move on through samples that would all be value().
// Nothing here allocates or locks after construction.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace speaker {

class BlepRenderer {
  public:
    // Length of the band-limited step in samples, and its centre.
    static constexpr unsigned kTaps = 32;
    static constexpr unsigned kDelay = kTaps / 2;
    // Phases of the step between two samples in the table.
    static constexpr unsigned kPhases = 512;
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
    void step(uint64_t tick, double value);

    // Hands out the next `frames` samples (at most kMaxRead). Every step up
    // to tick_of_frame(frame() + frames) must be in.
    void read(double* out, size_t frames);

    // Moves time on by `frames` while settled(): the samples would all be
    // value().
    void skip(uint64_t frames);

    // The value the last step set.
    double value() const { return value_; }
    // No step shapes any sample from frame() on: they all equal value().
    bool settled() const { return frame_ >= busy_until_; }

  private:
    // Samples a read may leave shaped by steps in: the longest a step can lie
    // ahead of the read position, plus the step's length.
    static constexpr size_t kSpan = kMaxRead + 1 + kTaps;

    // Where frame_ lies: base_tick_ is the first tick at or after it, and
    // base_behind_ how far frame_ lies before that tick, in 1/clock of a
    // frame (base_tick_ * rate - frame_ * clock, from 0 to rate - 1).
    void locate_frame();

    uint32_t clock_;
    uint32_t rate_;
    const float* table_;  // the step's residual: kPhases + 1 rows of kTaps
    uint64_t per_clock_;  // 2^64 / clock, rounded up
    uint64_t frame_ = 0;
    uint64_t base_tick_ = 0;
    uint64_t base_behind_ = 0;
    uint64_t busy_until_ = 0;  // the first frame no step reaches
    double value_ = 0;         // the value of the latest step
    double level_ = 0;         // the ideal signal at the read position

    // From frame_ on: the residuals of the steps, and the ideal signal's new
    // values where it changes.
    float residual_[kSpan] = {};
    double ideal_[kSpan] = {};
    bool ideal_set_[kSpan] = {};
};

}  // namespace speaker
