// The renderer's and the DC blocker's hot paths: the version for AVX2 and
// the one for any x86-64 give the same buffers bit for bit, and a square
// wave gives the same samples as its changes given one by one.
#include "platform/speaker/render/step_kernel.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/speaker/render/blep_renderer.h"
#include "platform/speaker/render/synth.h"

namespace {

using namespace speaker::step_kernel;
using pc_speaker::kTimerClockHz;
using speaker::BlepRenderer;

// A renderer's buffers and timing at frame `frame`, as BlepRenderer keeps
// them.
struct Buffer {
    explicit Buffer(uint32_t rate, uint64_t frame) {
        const unsigned __int128 scaled = static_cast<unsigned __int128>(frame) * kTimerClockHz;
        const unsigned __int128 end = scaled + unsigned{BlepRenderer::kMaxRead} * kTimerClockHz;
        last = static_cast<uint64_t>((end + rate - 1) / rate);
        timing.base_tick = static_cast<uint64_t>((scaled + rate - 1) / rate);
        timing.base_behind =
            static_cast<uint64_t>(static_cast<unsigned __int128>(timing.base_tick) * rate - scaled);
        timing.clock = kTimerClockHz;
        timing.rate = rate;
        timing.per_clock = ~uint64_t{0} / kTimerClockHz + 1;
        timing.phase_scale = ~uint64_t{0} / kTimerClockHz;
        memset(ideal, 0xFF, sizeof ideal);
    }
    Buffers buffers() { return Buffers{residual, ideal, &value}; }
    // The tick up to which steps may come: that of frame + kMaxRead.
    uint64_t last_tick() const { return last; }
    bool operator==(const Buffer& o) const {
        return memcmp(residual, o.residual, sizeof residual) == 0 &&
               memcmp(ideal, o.ideal, sizeof ideal) == 0 && memcmp(&value, &o.value, 8) == 0;
    }

    Timing timing;
    uint64_t last;
    alignas(32) float residual[400] = {};
    uint64_t ideal[400];
    double value = 0.0;
};

struct SquareCase {
    const char* name;
    uint32_t rate;
    uint64_t frame;  // where the buffers start
    uint32_t count;  // the timer's count: half-cycles of ceil and floor of half of it
    double low, high;
    double before;  // the signal's value before the first change
};

// The changes of a square wave up to `until`, one by one.
void changes(Square s, uint64_t until, std::vector<uint64_t>* ticks, std::vector<double>* values) {
    for (; s.tick <= until; s.tick += s.half[s.next], s.next ^= 1) {
        ticks->push_back(s.tick);
        values->push_back(s.value[s.next]);
    }
}

void PrintTo(const SquareCase& c, std::ostream* os) {
    *os << c.name;
}

Square square_of(const SquareCase& c, uint64_t first) {
    return Square{first, 1, {c.count / 2, (c.count + 1) / 2}, {c.low, c.high}};
}

class Kernel : public ::testing::TestWithParam<SquareCase> {};

// For squares with whole and odd counts, up and down by exactly 1 or by
// other heights, from the other level or from elsewhere, and with changes
// on a frame's first tick: the square, the same changes one by one, and the
// two machines' versions of each, all alike.
TEST_P(Kernel, SquareAndStepsAgreeOnBothMachines) {
    const SquareCase& c = GetParam();
    std::vector<const speaker::step_kernel::Kernel*> kernels = {&kPortable};
    if (have_avx2()) {
        kernels.push_back(&kAvx2);
    }
    for (uint64_t offset : {0u, 1u, 7u, 23u}) {
        Buffer reference(c.rate, c.frame);
        const uint64_t first = reference.timing.base_tick + offset;
        const uint64_t until = reference.last_tick();
        std::vector<uint64_t> ticks;
        std::vector<double> values;
        changes(square_of(c, first), until, &ticks, &values);
        reference.value = c.before;
        const size_t end = kPortable.steps(reference.timing, reference.buffers(), ticks.data(),
                                           values.data(), ticks.size());
        for (const speaker::step_kernel::Kernel* k : kernels) {
            const std::string which = std::string(k == &kAvx2 ? "AVX2" : "portable") +
                                      ", first change " + std::to_string(offset) + " ticks in";
            Buffer steps(c.rate, c.frame);
            steps.value = c.before;
            EXPECT_EQ(
                k->steps(steps.timing, steps.buffers(), ticks.data(), values.data(), ticks.size()),
                end)
                << which;
            EXPECT_TRUE(steps == reference) << which << ": steps";

            Buffer square(c.rate, c.frame);
            square.value = c.before;
            Square s = square_of(c, first);
            EXPECT_EQ(k->square(square.timing, square.buffers(), &s, until), end) << which;
            EXPECT_TRUE(square == reference) << which << ": square";
            // Left at the first change after `until`.
            EXPECT_GT(s.tick, until) << which;
            EXPECT_EQ(s.tick - s.half[s.next ^ 1], ticks.back()) << which;
            EXPECT_EQ(s.value[s.next ^ 1], values.back()) << which;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Squares, Kernel,
    ::testing::Values(SquareCase{"Count36", 48000, 0, 36, -0.5, 0.5, -0.5},
                      SquareCase{"Count79FromRest", 48000, 0, 79, -0.5063, 0.4937, 0.0},
                      SquareCase{"Count1194AfterAnHour", 48000, 3600ull * 48000 + 17, 1194, -0.5,
                                 0.5, -0.5},
                      // A change every tick: 25 to a frame.
                      SquareCase{"Count2", 48000, 5, 2, -0.5, 0.5, 0.5},
                      SquareCase{"Count3", 44100, 9, 3, -1.0 / 3, 2.0 / 3, -1.0 / 3},
                      SquareCase{"Count80At192kHz", 192000, 31, 80, -0.25, 0.75, -0.25},
                      SquareCase{"Count2712At8kHz", 8000, 3, 2712, -0.5, 0.5, -0.5},
                      SquareCase{"OtherHeight", 48000, 100, 119, -0.3, 0.2, -0.3},
                      SquareCase{"NoHeight", 48000, 100, 119, 0.25, 0.25, 0.0}),
    [](const ::testing::TestParamInfo<SquareCase>& i) { return i.param.name; });

// Steps of any height at any ticks, several on one tick and some that change
// nothing: both machines alike.
TEST(Kernel, StepsAgreeOnBothMachinesAtAnyTicks) {
    if (!have_avx2()) {
        GTEST_SKIP() << "no AVX2 here";
    }
    Buffer portable(48000, 12345);
    Buffer avx2(48000, 12345);
    std::vector<uint64_t> ticks;
    std::vector<double> values;
    uint32_t noise = 12345;
    uint64_t tick = portable.timing.base_tick;
    while (true) {
        noise = noise * 1103515245 + 12345;
        tick += (noise >> 16) % 97 == 0 ? 0 : (noise >> 16) % 41;
        if (tick > portable.last_tick()) {
            break;
        }
        ticks.push_back(tick);
        values.push_back((noise >> 8) % 5 == 0 ? (values.empty() ? 0.0 : values.back())
                                               : static_cast<double>(noise % 2001) / 1000 - 1);
    }
    ASSERT_GT(ticks.size(), 300u);
    EXPECT_EQ(kAvx2.steps(avx2.timing, avx2.buffers(), ticks.data(), values.data(), ticks.size()),
              kPortable.steps(portable.timing, portable.buffers(), ticks.data(), values.data(),
                              ticks.size()));
    EXPECT_TRUE(avx2 == portable);
}

// The DC blocker's four-at-a-time path, on differences of all sizes, with
// and without room for rest: both machines alike, output and state.
TEST(DcKernel, AgreesOnBothMachines) {
    if (!have_avx2()) {
        GTEST_SKIP() << "no AVX2 here";
    }
    std::vector<double> d(3 + 300);
    uint32_t noise = 777;
    for (size_t i = 0; i < d.size(); ++i) {
        noise = noise * 1103515245 + 12345;
        const int kind = (noise >> 20) % 4;
        d[i] = kind == 0 ? 0.0 : kind == 1 ? 1e-9 * (noise % 7) : (noise % 1001) / 1000.0 - 0.5;
    }
    const double keep[4] = {0.9997, 0.9997 * 0.9997, 0.9997 * 0.9997 * 0.9997,
                            0.9997 * 0.9997 * 0.9997 * 0.9997};
    for (size_t busy : {size_t{300}, size_t{101}, size_t{0}}) {
        double y_avx2[4] = {0.1, -0.2, 1e-9, 0.0};
        double y_portable[4] = {0.1, -0.2, 1e-9, 0.0};
        std::vector<float> out_avx2(300, -1.0f);
        std::vector<float> out_portable(300, -1.0f);
        const size_t a =
            speaker::dc_kernel::run_avx2(keep, d.data() + 3, 0, 300, busy, y_avx2, out_avx2.data());
        const size_t p = speaker::dc_kernel::run_portable(keep, d.data() + 3, 0, 300, busy,
                                                          y_portable, out_portable.data());
        EXPECT_EQ(a, p) << "busy " << busy;
        EXPECT_EQ(memcmp(y_avx2, y_portable, sizeof y_avx2), 0) << "busy " << busy;
        EXPECT_EQ(memcmp(out_avx2.data(), out_portable.data(), a * sizeof(float)), 0)
            << "busy " << busy;
    }
}

}  // namespace
