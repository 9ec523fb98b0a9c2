#include "platform/speaker/render/blep_renderer.h"

#include <assert.h>
#include <string.h>

#include <cmath>

namespace speaker {

namespace {

// The step's spectrum. The cutoff, 0.44 of the sample rate (21.1 kHz at
// 48 kHz, where the step is 6 dB down), keeps every tone up to 15 kHz at full
// level (-2.7 dB at 20 kHz); the Kaiser window's beta of 14 puts the stop band
// at -135 dB and below from 28 kHz on. What lies between 24 and 28 kHz folds
// back to 20-24 kHz, above hearing, so the step may let some of it through;
// what lies higher would fold into the audible band, and the stop band
// removes it. 32 taps and 512 phases reach false tones 130 dB down at 15 kHz
// at a cost of about a millisecond per second of a 33 kHz tone; more phases
// buy 12 dB each doubling but cost cache, more taps cost time.
constexpr double kCutoff = 0.44;  // of the sample rate
constexpr double kBeta = 14.0;
constexpr double kPi = 3.14159265358979323846;

// The residual of the band-limited step, for each phase: row p holds the
// residual at the kTaps samples j = 0 .. kTaps-1 that follow a change
// p / kPhases of a sample before sample 0, that is at j + p / kPhases samples
// after it. Row kPhases closes the last interval for the interpolation.
struct StepTable {
    float row[BlepRenderer::kPhases + 1][BlepRenderer::kTaps];
};

// The windowed sinc at t samples from its centre, before normalisation.
double windowed_sinc(double t) {
    constexpr double kHalf = BlepRenderer::kDelay;
    const double r = t / kHalf;
    if (r <= -1.0 || r >= 1.0) {
        return 0.0;
    }
    const double x = 2.0 * kCutoff * t;
    const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
    return 2.0 * kCutoff * sinc * std::cyl_bessel_i(0.0, kBeta * std::sqrt(1.0 - r * r));
}

// Integrates the windowed sinc over each 1/kPhases of a sample with
// 8-point Gauss-Legendre quadrature (exact to rounding for a function this
// smooth), sums the pieces with compensation, and scales the sum so that the
// step ends at exactly 1.
StepTable* build_table() {
    constexpr unsigned kTaps = BlepRenderer::kTaps;
    constexpr unsigned kPhases = BlepRenderer::kPhases;
    constexpr unsigned kPoints = kTaps * kPhases;  // intervals across the step
    static const double kNode[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267,
                                    0.9602898564975363};
    static const double kWeight[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745,
                                      0.1012285362903763};

    // The step at each interval boundary: integral[i] is the step at
    // i / kPhases samples after the start of the window.
    static double integral[kPoints + 1];
    double sum = 0.0;
    double carry = 0.0;  // Kahan compensation
    integral[0] = 0.0;
    const double width = 1.0 / kPhases;
    for (unsigned i = 0; i < kPoints; ++i) {
        const double mid = (i + 0.5) * width - BlepRenderer::kDelay;
        double piece = 0.0;
        for (int k = 0; k < 4; ++k) {
            const double off = 0.5 * width * kNode[k];
            piece += kWeight[k] * (windowed_sinc(mid - off) + windowed_sinc(mid + off));
        }
        piece *= 0.5 * width;
        const double y = piece - carry;
        const double t = sum + y;
        carry = (t - sum) - y;
        sum = t;
        integral[i + 1] = sum;
    }

    static StepTable table;
    for (unsigned p = 0; p <= kPhases; ++p) {
        for (unsigned j = 0; j < kTaps; ++j) {
            // The ideal step is 1 from the centre on. Each tap keeps the ideal
            // step it had at phase 0, so that row kPhases (the left edge of
            // the next sample) interpolates continuously.
            const double ideal = j >= BlepRenderer::kDelay ? 1.0 : 0.0;
            table.row[p][j] = static_cast<float>(integral[j * kPhases + p] / sum - ideal);
        }
    }
    return &table;
}

const StepTable& step_table() {
    static const StepTable* const table = build_table();
    return *table;
}

// Adds a step of `delta` at `ahead` / clock frames after residual[0] to the
// residual, and returns the first frame at or after the step. This runs for
// every level change, up to a million times a second, and is where the
// renderer spends its time.
//
// The quotient, a frame count with 32 bits of fraction, comes from a
// multiplication by the clock's reciprocal (2^64 / clock, rounded up) and
// one correction: it is floor(ahead * 2^32 / clock) exactly, so that a step
// lands on the same fraction of a frame whatever frame reading has reached,
// and any way of reading gives the same samples. `ahead` stays below 2^32
// while steps keep to the next kMaxRead frames.
//
// On processors with AVX2 the loop runs eight floats at a time. Without FMA
// both versions round alike, so the samples are the same on every machine.
__attribute__((target_clones("avx2", "default"))) size_t place_step(float* residual,
                                                                    const float* table,
                                                                    uint64_t ahead, uint32_t clock,
                                                                    uint64_t per_clock,
                                                                    float delta) {
    constexpr unsigned kTaps = BlepRenderer::kTaps;
    const uint64_t scaled = ahead << 32;
    uint64_t position =
        static_cast<uint64_t>((static_cast<unsigned __int128>(ahead) * per_clock) >> 32);
    if (position * clock > scaled) {
        --position;
    }
    // `at` is the first frame at or after the step; the step lies `behind`
    // (in 2^-32 of a frame) before it.
    const uint32_t fraction = static_cast<uint32_t>(position);
    size_t at = static_cast<size_t>(position >> 32) + (fraction != 0 ? 1 : 0);
    const uint32_t behind = fraction != 0 ? static_cast<uint32_t>(0u - fraction) : 0u;
    assert(at <= BlepRenderer::kMaxRead + 1);
    if (at > BlepRenderer::kMaxRead + 1) {
        at = BlepRenderer::kMaxRead + 1;  // out of contract: keep within the buffer
    }

    // The top bits of `behind` pick two neighbouring table rows, the rest
    // weighs them.
    constexpr unsigned kPhaseBits = 9;
    static_assert(BlepRenderer::kPhases == 1u << kPhaseBits, "a table row per phase value");
    constexpr unsigned kRestBits = 32 - kPhaseBits;
    const unsigned phase = behind >> kRestBits;
    const float between =
        static_cast<float>(behind & ((1u << kRestBits) - 1)) * (1.0f / (1u << kRestBits));
    const float w1 = delta * between;
    const float w0 = delta - w1;
    const float* row = table + phase * kTaps;
    const float* next = row + kTaps;
    float* r = residual + at;
    for (unsigned j = 0; j < kTaps; ++j) {
        r[j] += w0 * row[j] + w1 * next[j];
    }
    return at;
}

}  // namespace

BlepRenderer::BlepRenderer(uint32_t clock_hz, uint32_t sample_rate)
    : clock_(clock_hz),
      rate_(sample_rate),
      // Built here, once per process, so that no step or read ever waits for it.
      table_(&step_table().row[0][0]),
      // 2^64 / clock, rounded up, so that whole frames come out whole.
      per_clock_(~uint64_t{0} / clock_hz + 1) {}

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

void BlepRenderer::step(uint64_t tick, double value) {
    const double delta = value - value_;
    value_ = value;
    if (delta == 0.0) {
        return;
    }
    // The step lies `ahead` / clock frames after frame_, exactly.
    assert(tick >= base_tick_);
    const uint64_t ahead = tick >= base_tick_ ? (tick - base_tick_) * rate_ + base_behind_ : 0;
    const size_t at =
        place_step(residual_, table_, ahead, clock_, per_clock_, static_cast<float>(delta));

    ideal_[at + kDelay] = value;
    ideal_set_[at + kDelay] = true;
    if (frame_ + at + kTaps > busy_until_) {
        busy_until_ = frame_ + at + kTaps;
    }
}

void BlepRenderer::read(double* out, size_t frames) {
    assert(frames <= kMaxRead);
    if (frames > kMaxRead) {
        frames = kMaxRead;
    }
    // The ideal signal takes its new values by a select on the bits, not a
    // branch: at high pitches it changes at most frames, in no pattern a
    // branch predictor could follow.
    uint64_t level;
    memcpy(&level, &level_, sizeof level);
    for (size_t i = 0; i < frames; ++i) {
        uint64_t ideal;
        memcpy(&ideal, &ideal_[i], sizeof ideal);
        const uint64_t take = 0 - static_cast<uint64_t>(ideal_set_[i]);
        level = (ideal & take) | (level & ~take);
        double value;
        memcpy(&value, &level, sizeof value);
        out[i] = value + residual_[i];
    }
    memcpy(&level_, &level, sizeof level_);

    // Move what later frames still hold to the front. Past busy_until_ the
    // buffers are clear already.
    const uint64_t busy = busy_until_ > frame_ ? busy_until_ - frame_ : 0;
    const size_t keep = busy > frames ? static_cast<size_t>(busy - frames) : 0;
    memmove(residual_, residual_ + frames, keep * sizeof residual_[0]);
    memmove(ideal_, ideal_ + frames, keep * sizeof ideal_[0]);
    memmove(ideal_set_, ideal_set_ + frames, keep * sizeof ideal_set_[0]);
    const size_t clear = (busy > frames ? busy : frames) - keep;
    memset(residual_ + keep, 0, clear * sizeof residual_[0]);
    memset(ideal_ + keep, 0, clear * sizeof ideal_[0]);
    memset(ideal_set_ + keep, 0, clear * sizeof ideal_set_[0]);
    frame_ += frames;
    locate_frame();
}

void BlepRenderer::skip(uint64_t frames) {
    assert(settled());
    if (frames == 0 || !settled()) {
        return;
    }
    // busy_until_ lies behind frame_: every buffer is clear.
    level_ = value_;
    frame_ += frames;
    locate_frame();
}

}  // namespace speaker
