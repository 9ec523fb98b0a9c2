// The band-limited renderer on its own: where a step lands, and what it
// leaves behind.
#include "platform/speaker/render/blep_renderer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "tests/render/script.h"

namespace {

using pc_speaker::kTimerClockHz;
using render_test::frame_of_tick;
using render_test::kRate;
using speaker::BlepRenderer;

constexpr uint64_t kDay = 86400ull * kRate;  // frames

// Reads frames up to `frame` (exclusive) and returns them.
std::vector<double> read_to(BlepRenderer& r, uint64_t frame) {
    std::vector<double> out;
    while (r.frame() < frame) {
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(BlepRenderer::kMaxRead, frame - r.frame()));
        std::vector<double> block(n);
        r.read(block.data(), n);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

// ---- time ---------------------------------------------------------------------

struct StepCase {
    const char* name;
    uint64_t start;  // the frame the renderer has reached, by skip()
    int64_t ticks;   // where the step lies: ticks after the first tick of frame start + 100
};

class StepTime : public ::testing::TestWithParam<StepCase> {};

// The step's centre, found from the samples alone (the centroid of the
// sample-to-sample differences, which a band-limited step gives exactly),
// lies kDelay frames after the step's exact tick, however long the renderer
// has been running.
TEST_P(StepTime, CentreLiesDelayFramesAfterTheExactTick) {
    const StepCase& c = GetParam();
    BlepRenderer r(kTimerClockHz, kRate);
    r.skip(c.start);
    const uint64_t tick = render_test::tick_of_frame(c.start + 100) + c.ticks;
    read_to(r, c.start + 50);
    r.step(tick, 1.0);
    const std::vector<double> out = read_to(r, c.start + 250);

    double moment = 0;
    double sum = 0;
    for (size_t m = 1; m < out.size(); ++m) {
        const double d = out[m] - out[m - 1];
        moment += static_cast<double>(m) * d;
        sum += d;
    }
    EXPECT_DOUBLE_EQ(sum, 1.0);
    const double centre = static_cast<double>(c.start + 50) + moment / sum - 0.5;
    // Exact to 1e-5 of a frame: a tick is 0.04 of a frame.
    EXPECT_NEAR(centre - BlepRenderer::kDelay, frame_of_tick(tick), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, StepTime,
    ::testing::Values(StepCase{"FirstTickOfAFrame", 0, 0}, StepCase{"OneTickLater", 0, 1},
                      StepCase{"HalfAFrameLater", 0, 12}, StepCase{"NearlyAFrameLater", 0, 23},
                      // Frame 48000 * k / 3 falls exactly on tick 1193181 * k / 3.
                      StepCase{"OnAFrame", 15900, 0}, StepCase{"AfterADay", kDay, 7},
                      StepCase{"AfterThreeDays", 3 * kDay, 13},
                      StepCase{"AfterTenYears", 3650 * kDay, 19}),
    [](const ::testing::TestParamInfo<StepCase>& i) { return i.param.name; });

TEST(TickOfFrame, IsTheExactTimeRoundedUpAtAnyRate) {
    const uint32_t rates[] = {8000, 44100, 48000, 96000, 192000};
    const uint64_t frames[] = {0, 1, 2, 3, 47, 48000, 48001, 1ull << 32, 12345678901234ull};
    for (uint32_t rate : rates) {
        BlepRenderer r(kTimerClockHz, rate);
        for (uint64_t f : frames) {
            const unsigned __int128 exact = static_cast<unsigned __int128>(f) * kTimerClockHz;
            EXPECT_EQ(r.tick_of_frame(f), static_cast<uint64_t>((exact + rate - 1) / rate))
                << "rate " << rate << " frame " << f;
        }
    }
}

// ---- the ideal part -----------------------------------------------------------

// Outside its few samples a step leaves the exact values, not an
// approximation: silence stays exactly zero and a held level exactly that
// level, however many steps came before.
TEST(Step, LeavesExactValuesBeforeAndAfterItsSamples) {
    BlepRenderer r(kTimerClockHz, kRate);
    const double values[] = {0.3, -0.7, 1.0 / 3.0, 0.0};
    for (double v : values) {
        const uint64_t from = r.frame();
        r.step(r.tick_of_frame(from + 40) + 5, v);
        EXPECT_FALSE(r.settled());
        const std::vector<double> out = read_to(r, from + 40 + BlepRenderer::kTaps + 2);
        EXPECT_TRUE(r.settled());
        for (size_t m = 0; m < 40; ++m) {
            ASSERT_EQ(out[m], out[0]) << "before the step, frame " << m;
        }
        EXPECT_EQ(out.back(), v);
        EXPECT_EQ(r.value(), v);
    }
    EXPECT_EQ(read_to(r, r.frame() + 10), std::vector<double>(10, 0.0));
}

}  // namespace
