// The Linux speaker's sound engine: timer channel 2 and port 61h, rendered
// as band-limited samples.
//
// Port writes go to the channel model at the time of the next frame to be
// rendered; render() runs the model over the frames it fills and draws each
// change of the speaker's level as a band-limited step at its exact tick.
// The service calls render() from the audio callback, so it allocates
// nothing, takes no lock and never waits.
//
// Level and silence. The speaker's 0/1 signal is centred on the mean of the
// square wave it plays (half the count high, rounded up, out of the count),
// so a steady tone carries no DC whatever its count, and scaled so that the
// square swings between -kLevel and +kLevel. A tone starts and stops on a
// half-size edge, from and to the middle of the swing, which is where the
// output rests: no thump of the DC a sounding speaker would otherwise jump
// to. Level changes while no tone plays (port 61h toggled by hand, or the
// gate dropped with the speaker data bit set) are drawn as half-size clicks
// too, and a DC blocker (a one-pole high-pass near 2 Hz) takes the output
// back to zero from whatever level is left. Once the speaker is silent and
// the output has decayed below 1e-7, it is exact zero and stays so, and
// idle() says the device may be paused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/pc_speaker/speaker_model.h"
#include "platform/speaker/render/blep_renderer.h"

namespace speaker {

// The DC blocker's hot path, with AVX2 and without (synth.cpp), alike to
// the bit.
namespace dc_kernel {
using Run = size_t (*)(const double* keep, const double* d, size_t from, size_t frames, size_t busy,
                       double* y, float* samples);
size_t run_avx2(const double* keep, const double* d, size_t from, size_t frames, size_t busy,
                double* y, float* samples);
size_t run_portable(const double* keep, const double* d, size_t from, size_t frames, size_t busy,
                    double* y, float* samples);
Run best();
}  // namespace dc_kernel

class Synth {
  public:
    explicit Synth(uint32_t sample_rate = 48000);

    // Port access at the time of the next frame to be rendered.
    void out(uint16_t port, uint8_t value);
    uint8_t in(uint16_t port);

    // Renders `frames` samples (mono float) and moves time on by them.
    void render(float* samples, size_t frames);

    // The channel's state as of the next frame to be rendered. While a tone
    // holds steady the synth moves the model on by whole periods at once,
    // which leave it as it was: then only the model's now() lags behind.
    const pc_speaker::SpeakerModel& model() const { return model_; }

    // True once the speaker is silent and the output has settled to exact
    // zero: the device may be paused.
    bool idle() const;

    // Frames from a change of the speaker's level to the centre of its step
    // in the output.
    static constexpr unsigned kDelayFrames = BlepRenderer::kDelay;
    // The square wave's swing: -kLevel to +kLevel (-12 dBFS). Its
    // band-limited edges overshoot by 9% of the swing, and from 8 kHz up only
    // its fundamental is left, a sine of 4/pi kLevel: peaks reach -10 dBFS,
    // -9 dBFS in the first, drooping cycles of a 20 Hz tone.
    static constexpr double kLevel = 0.25;
    // The DC blocker's corner. Low enough that a 20 Hz square keeps its
    // shape (its halves droop by a quarter), high enough that a level left
    // over settles within about a second.
    static constexpr double kDcBlockerHz = 2.0;

  private:
    // Level changes go to the renderer this many at a time.
    static constexpr size_t kBatch = 64;

    // The present tick.
    uint64_t now() const { return model_.now() + lag_; }
    // Runs the channel to `tick`, drawing its level changes.
    void run_to(uint64_t tick);
    void run_steady_to(uint64_t tick);
    // A new count has taken effect at a level change.
    void new_count();
    // The DC blocker, from the renderer's output to the samples.
    void dc_block(float* samples, size_t frames);
    void draw(uint64_t tick) { blep_.step(tick, (model_.level() ? 1.0 : 0.0) - offset_); }

    pc_speaker::SpeakerModel model_;
    BlepRenderer blep_;

    // A steady tone: the channel counts, sounds and has no count waiting,
    // which holds from the first level change after a port write until the
    // next write. Its level changes come every half-cycle, and the model's
    // state repeats every period. Then the synth draws the changes itself and
    // moves the model on by what is left over whole periods; lag_ counts the
    // ticks of the periods it has skipped.
    uint64_t lag_ = 0;
    bool changed_ = false;      // a level change since the last port write
    uint64_t last_change_ = 0;  // its tick
    bool steady_ = false;
    // Steady: the count, and the changes to come, indexed by the level they
    // set.
    uint32_t period_ = 0;
    BlepRenderer::Square square_{};

    // The renderer draws the level minus offset_: the mean of the square
    // while a tone plays, so that the tone has no DC, or the resting level,
    // so that silence is zero. Both are taken relative to the DC blocker's
    // present estimate, so that a start or stop lands exactly on the middle
    // of the swing even while the blocker still settles.
    double offset_ = 0.0;
    double mean_ = 0.5;   // the square's mean for the count in use
    uint32_t count_ = 0;  // the count mean_ belongs to
    // A port write may have changed the count: the next level change looks.
    bool recount_ = false;

    // The DC blocker, a one-pole high-pass: y[n] = keep * y[n-1] + x[n] - x[n-1],
    // the input less its DC estimate dc[n-1] = x[n-1] - keep * y[n-1], which
    // follows the input with the pole 1 - keep.
    double keep_[4];    // keep, keep^2, keep^3, keep^4
    double x1_ = 0;     // x[n-1]
    double d_[3] = {};  // d[n-3] to d[n-1], d[n] = x[n] - x[n-1]
    double y_[4] = {};  // y[n-4] to y[n-1]
    double dc() const { return x1_ - keep_[0] * y_[3]; }
};

}  // namespace speaker
