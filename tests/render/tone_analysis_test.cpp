// The synth's tones in the spectrum: pitch, level and false tones.
//
// Each tone settles for a quarter of a second and is analysed over 2^17
// samples (2.7 s); bench/speaker_figures does the same over 10.9 s.
#include "tests/tools/analysis/tone_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/pc_speaker/speaker_model.h"
#include "platform/speaker/render/synth.h"
#include "tests/render/script.h"

namespace {

using namespace pc_speaker;
using render_test::kRate;
using render_test::Script;
namespace sp = speaker::analysis;

constexpr size_t kSettle = kRate / 4;
constexpr size_t kWindow = size_t{1} << 17;

std::vector<float> steady_tone(uint16_t divisor) {
    const std::vector<float> out = Script().start(0, divisor).render(kSettle + kWindow);
    return std::vector<float>(out.begin() + kSettle, out.end());
}

double exact_hz(uint16_t divisor) {
    return static_cast<double>(kTimerClockHz) / divisor;
}

class Tone : public ::testing::TestWithParam<uint16_t> {};

// At every pitch the program reaches: the timer's frequency to 0.01 ppm, the
// fundamental of a square that swings by +-0.25, and nothing folded back
// from above half the sample rate within 120 dB of it.
TEST_P(Tone, HasTheTimersPitchAndNoFalseTones) {
    const uint16_t divisor = GetParam();
    const std::vector<float> out = steady_tone(divisor);
    const sp::Tone t = sp::analyse_tone(out.data(), out.size(), kRate, exact_hz(divisor));
    EXPECT_NEAR((t.hz - exact_hz(divisor)) / exact_hz(divisor) * 1e6, 0.0, 0.01) << "ppm";
    // A square's fundamental is 4/pi of its swing.
    EXPECT_NEAR(sp::to_db(t.amplitude), sp::to_db(4.0 / M_PI * speaker::Synth::kLevel), 0.3);
    EXPECT_LE(t.false_db, -120.0) << "at " << t.false_hz << " Hz";
}

// About 20 Hz, 440 Hz, 1 kHz, 2 kHz, 5 kHz, 10 kHz, and 15.1 kHz with an odd
// count and the even one beside it.
INSTANTIATE_TEST_SUITE_P(Divisors, Tone,
                         ::testing::Values(60000, 2712, 1194, 600, 239, 119, 80, 79));

struct RateCase {
    uint32_t rate;
    uint16_t divisor;
};

class OtherRate : public ::testing::TestWithParam<RateCase> {};

// The renderer scales with the device's rate: the same pitch, and no false
// tones in the band the rate can carry.
TEST_P(OtherRate, KeepsPitchAndHasNoFalseTones) {
    const RateCase& c = GetParam();
    speaker::Synth synth(c.rate);
    const std::vector<float> all = Script().start(0, c.divisor).render(synth, c.rate / 4 + kWindow);
    const std::vector<float> out(all.begin() + c.rate / 4, all.end());
    const sp::Tone t =
        sp::analyse_tone(out.data(), out.size(), c.rate, exact_hz(c.divisor), 0.4 * c.rate);
    EXPECT_NEAR((t.hz - exact_hz(c.divisor)) / exact_hz(c.divisor) * 1e6, 0.0, 0.01) << "ppm";
    EXPECT_LE(t.false_db, -120.0) << "at " << t.false_hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Rates, OtherRate,
                         ::testing::Values(RateCase{8000, 1194}, RateCase{8000, 2712},
                                           RateCase{44100, 79}, RateCase{44100, 1194},
                                           RateCase{96000, 79}, RateCase{96000, 1194},
                                           RateCase{192000, 79}, RateCase{192000, 1194}),
                         [](const ::testing::TestParamInfo<RateCase>& i) {
                             return std::to_string(i.param.rate) + "Hz_divisor" +
                                    std::to_string(i.param.divisor);
                         });

// A 33 kHz tone cannot be heard, and nothing of it may fold down to where it
// could.
TEST(InaudibleTone, LeavesNothingAboveMinus120dBFSBelow20kHz) {
    const std::vector<float> out = steady_tone(36);
    const sp::Peak p = sp::strongest_below(out.data(), out.size(), kRate);
    EXPECT_LE(p.dbfs, -120.0) << "at " << p.hz << " Hz";
}

// The measurement itself: a square sampled point by point at 15.1 kHz folds
// its third harmonic (45.3 kHz) down to 2.7 kHz at a third of the
// fundamental, and the analysis must find it there.
TEST(Analysis, FindsThePointSampledSquaresFalseTone) {
    SpeakerModel model;
    model.out(kPortTimerControl, kCounter2SquareWave);
    model.out(kPortCounter2, 79);
    model.out(kPortCounter2, 0);
    model.out(kPortSystemControl, kSpeakerBits);
    std::vector<float> out(kWindow);
    for (size_t n = 0; n < out.size(); ++n) {
        model.run(render_test::tick_of_frame(n) - model.now(), [](uint64_t, bool) {});
        out[n] = model.level() ? 0.25f : -0.25f;
    }
    const sp::Tone t = sp::analyse_tone(out.data(), out.size(), kRate, exact_hz(79));
    EXPECT_NEAR(t.false_db, sp::to_db(1.0 / 3.0), 0.5);
    EXPECT_NEAR(t.false_hz, kRate - 3 * exact_hz(79), 1.0);
}

}  // namespace
