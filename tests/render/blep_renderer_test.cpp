// The band-limited renderer on its own: where a step lands, and what it
// leaves behind.
#include "platform/speaker/render/blep_renderer.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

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

// ---- a square wave ---------------------------------------------------------

// Read in blocks of many sizes, at the service's rates and the extremes, a
// square wave drawn as such gives the samples of its changes drawn one by
// one: the exact incremental positions stay exact across reads.
TEST(Square, GivesTheSamplesOfItsChangesOneByOne) {
    const uint32_t rates[] = {8000, 44100, 48000, 192000};
    const uint32_t counts[] = {2, 36, 79, 1194, 65536};
    const size_t blocks[] = {1, 47, 256, 100, 3};
    for (uint32_t rate : rates) {
        for (uint32_t count : counts) {
            BlepRenderer square(kTimerClockHz, rate);
            BlepRenderer steps(kTimerClockHz, rate);
            BlepRenderer::Square s{
                square.tick_of_frame(5) + 3, 1, {count / 2, (count + 1) / 2}, {-0.5, 0.5}};
            size_t first_wrong = SIZE_MAX;
            std::vector<double> a(BlepRenderer::kMaxRead);
            std::vector<double> b(BlepRenderer::kMaxRead);
            for (size_t k = 0; k < 400 && first_wrong == SIZE_MAX; ++k) {
                const size_t n = blocks[k % 5];
                const uint64_t until = square.tick_of_frame(square.frame() + n);
                std::vector<uint64_t> ticks;
                std::vector<double> values;
                for (BlepRenderer::Square c = s; c.tick <= until;
                     c.tick += c.half[c.next], c.next ^= 1) {
                    ticks.push_back(c.tick);
                    values.push_back(c.value[c.next]);
                }
                square.square(&s, until);
                steps.steps(ticks.data(), values.data(), ticks.size());
                square.read(a.data(), n);
                steps.read(b.data(), n);
                if (memcmp(a.data(), b.data(), n * sizeof(double)) != 0) {
                    first_wrong = k;
                }
            }
            EXPECT_EQ(first_wrong, SIZE_MAX) << "rate " << rate << ", count " << count;
        }
    }
}

// ---- copies -------------------------------------------------------------------

// A renderer is a value: a copy taken while steps still shape the coming
// samples goes on to the same samples as the original.
TEST(Copy, GoesOnToTheSameSamples) {
    BlepRenderer original(kTimerClockHz, kRate);
    BlepRenderer::Square s{100, 1, {39, 40}, {-0.5, 0.5}};
    std::vector<double> out(BlepRenderer::kMaxRead);
    for (int k = 0; k < 3; ++k) {
        original.square(&s, original.tick_of_frame(original.frame() + 200));
        original.read(out.data(), 100);  // steps left in the buffers
    }
    BlepRenderer copy(kTimerClockHz, 8000);
    copy = original;
    BlepRenderer::Square t = s;
    std::vector<double> a = read_to(original, original.frame() + 50);
    std::vector<double> b = read_to(copy, copy.frame() + 50);
    original.square(&s, original.tick_of_frame(original.frame() + 256));
    copy.square(&t, copy.tick_of_frame(copy.frame() + 256));
    const std::vector<double> a2 = read_to(original, original.frame() + 256);
    const std::vector<double> b2 = read_to(copy, copy.frame() + 256);
    a.insert(a.end(), a2.begin(), a2.end());
    b.insert(b.end(), b2.begin(), b2.end());
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
    EXPECT_EQ(copy.frame(), original.frame());
    EXPECT_EQ(copy.settled(), original.settled());
}

}  // namespace
