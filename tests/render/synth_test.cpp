// The speaker's sound engine as the service uses it: port writes in,
// samples out.
#include "platform/speaker/render/synth.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/pc_speaker/speaker_model.h"
#include "tests/render/script.h"

namespace {

using namespace pc_speaker;
using render_test::Edge;
using render_test::frame_of_tick;
using render_test::kRate;
using render_test::Script;
using speaker::Synth;

constexpr double kLevel = Synth::kLevel;
constexpr unsigned kDelay = Synth::kDelayFrames;

// The first frame from which every sample is exactly zero.
size_t silent_from(const std::vector<float>& out) {
    size_t from = out.size();
    while (from > 0 && out[from - 1] == 0.0f) {
        --from;
    }
    return from;
}

float peak(const std::vector<float>& out, size_t from = 0, size_t to = SIZE_MAX) {
    float p = 0;
    for (size_t i = from; i < std::min(to, out.size()); ++i) {
        p = std::max(p, std::fabs(out[i]));
    }
    return p;
}

// What the program writes to start a tone.
template <typename Ports>
void start_tone(Ports& ports, uint16_t count) {
    ports.out(kPortTimerControl, kCounter2SquareWave);
    ports.out(kPortCounter2, static_cast<uint8_t>(count));
    ports.out(kPortCounter2, static_cast<uint8_t>(count >> 8));
    ports.out(kPortSystemControl, kSpeakerBits);
}

// ---- blocks -------------------------------------------------------------------

// Starts, retunes (odd and even counts), a stop with a restart on the next
// frame, the gate dropped and raised, the data bit dropped, port 61h
// toggled by hand with no tone, and silence long enough to settle.
Script busy_script() {
    Script s;
    s.start(100, 1194).retune(3001, 1193).retune(6000, 79).stop(9000).start(9001, 2712);
    s.out(15000, kPortSystemControl, kSpeakerData);  // gate off, data on
    s.out(20000, kPortSystemControl, kSpeakerBits);  // gate on again: a new start
    s.out(26000, kPortSystemControl, kGate2);        // data off
    for (uint64_t f = 30000; f < 30500; f += 37) {
        s.out(f, kPortSystemControl, (f / 37) % 2 ? kSpeakerData : 0);
    }
    s.stop(31000).start(80000, 36).stop(85000);
    return s;
}

class BlockSize : public ::testing::TestWithParam<size_t> {};

// At the rates of the usual sound servers.
TEST_P(BlockSize, GivesTheSameSamplesBitForBit) {
    for (uint32_t rate : {48000u, 44100u}) {
        const size_t frames = 2 * kRate;
        const Script s = busy_script();
        Synth in_256(rate);
        Synth in_blocks(rate);
        const std::vector<float> reference = s.render(in_256, frames, 256);
        const std::vector<float> blocks = s.render(in_blocks, frames, GetParam());
        ASSERT_EQ(blocks.size(), reference.size());
        size_t first = 0;
        while (first < frames && memcmp(&blocks[first], &reference[first], sizeof(float)) == 0) {
            ++first;
        }
        EXPECT_EQ(first, frames) << rate << " Hz: first different frame " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, BlockSize, ::testing::Values(1, 47, 480, 4096));

// ---- copies -------------------------------------------------------------------

// A synth is a value: a copy is a snapshot of the sound that renders on to
// the same samples as the original, whatever state the copy was taken in.
TEST(Copy, RendersOnToTheSameSamples) {
    const Script s = busy_script();
    // In a steady tone, just after a retune (its count still waiting for the
    // half-cycle's end), mid-way through a stop's decay, after a restart.
    for (size_t at : {2000u, 3002u, 9003u, 12000u, 31000u, 85500u}) {
        Synth original(kRate);
        s.render(original, at, 256);
        Synth copy(44100);
        copy = original;
        const std::vector<float> a = s.render(original, at, at + kRate / 2, 256);
        const std::vector<float> b = s.render(copy, at, at + kRate / 2, 256);
        EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "copied at " << at;
        EXPECT_EQ(copy.idle(), original.idle()) << "copied at " << at;
    }
}

// ---- the channel's state --------------------------------------------------------

// While a tone holds steady the synth moves the model on by whole periods:
// what the service reads of the channel (OUT2, port 61h, the count read back
// through a latch) is what the model itself gives after the same writes and
// time.
TEST(Channel, IsAsTheModelGivesItAfterSkippedPeriods) {
    const uint16_t counts[] = {2, 3, 79, 80, 1194, 0};  // 0: 65536
    const size_t frames[] = {1, 1000, 48000 + 7, 3 * 48000 + 123};
    for (uint16_t count : counts) {
        for (size_t n : frames) {
            Synth synth(kRate);
            SpeakerModel model;
            start_tone(synth, count);
            start_tone(model, count);
            std::vector<float> samples(256);
            for (size_t done = 0; done < n;) {
                const size_t block = std::min<size_t>(256, n - done);
                synth.render(samples.data(), block);
                done += block;
            }
            model.run(render_test::tick_of_frame(n), [](uint64_t, bool) {});
            EXPECT_EQ(synth.model().out2(), model.out2()) << count << ", frame " << n;
            EXPECT_EQ(synth.in(kPortSystemControl), model.in(kPortSystemControl))
                << count << ", frame " << n;
            synth.out(kPortTimerControl, kSelectCounter2 | kAccessLatch);
            model.out(kPortTimerControl, kSelectCounter2 | kAccessLatch);
            for (int byte = 0; byte < 2; ++byte) {
                EXPECT_EQ(synth.in(kPortCounter2), model.in(kPortCounter2))
                    << count << ", frame " << n << ", byte " << byte;
            }
        }
    }
}

// ---- silence ------------------------------------------------------------------

TEST(Silence, IsExactZeroBeforeAnyTone) {
    Synth synth(kRate);
    EXPECT_TRUE(synth.idle());
    const std::vector<float> out = Script().render(synth, kRate);
    EXPECT_EQ(silent_from(out), 0u);
    EXPECT_TRUE(synth.idle());
}

struct StopCase {
    const char* name;
    uint16_t port;
    uint8_t value;
};

class Stop : public ::testing::TestWithParam<StopCase> {};

// However the tone ends, the output settles to exact zero within a second
// and a half and stays there, and the device may be paused.
TEST_P(Stop, SettlesToExactZero) {
    const StopCase& c = GetParam();
    Script s;
    s.start(100, 2712).out(20000, c.port, c.value);
    Synth synth(kRate);
    const std::vector<float> out = s.render(synth, 20000 + 2 * kRate);
    EXPECT_GT(peak(out, 10000, 20000), 0.2f) << "the tone before the stop";
    EXPECT_LE(silent_from(out), 20000 + kRate * 3 / 2);
    EXPECT_TRUE(synth.idle());
    render_test::expect_no_subnormals(out);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Stop,
    ::testing::Values(StopCase{"BothBitsOff", kPortSystemControl, 0},
                      StopCase{"DataBitOff", kPortSystemControl, kGate2},
                      // OUT2 is forced high: the speaker holds a level, which is DC only.
                      StopCase{"GateOff", kPortSystemControl, kSpeakerData},
                      // The counter waits for a count, OUT2 high.
                      StopCase{"ControlWord", kPortTimerControl, kCounter2SquareWave}),
    [](const ::testing::TestParamInfo<StopCase>& i) { return i.param.name; });

// ---- the gate and the data bit ------------------------------------------------

struct BitsCase {
    const char* name;
    uint8_t bits;  // port 61h, after a count has been loaded
    bool tone;
};

class Bits : public ::testing::TestWithParam<BitsCase> {};

TEST_P(Bits, ToneOnlyWithGateAndDataBothSet) {
    const BitsCase& c = GetParam();
    Script s;
    s.out(0, kPortTimerControl, kCounter2SquareWave).retune(0, 1194);
    s.out(100, kPortSystemControl, c.bits);
    Synth synth(kRate);
    const std::vector<float> out = s.render(synth, 2 * kRate);
    if (c.tone) {
        // 1 kHz: about 2000 sign changes a second at full swing.
        size_t changes = 0;
        for (size_t i = kRate + 1; i < 2 * kRate; ++i) {
            changes += (out[i] > 0) != (out[i - 1] > 0) ? 1 : 0;
        }
        EXPECT_NEAR(changes, 2 * 999.3, 2);
        // The plateaus at kLevel, the band-limited edges overshooting by 9% of
        // the swing.
        EXPECT_GE(peak(out, kRate), kLevel);
        EXPECT_LE(peak(out, kRate), kLevel * 1.25);
        EXPECT_FALSE(synth.idle());
    } else {
        EXPECT_LE(silent_from(out), kRate * 3 / 2);
        EXPECT_LE(peak(out), kLevel * 1.2f) << "at most a half-size click";
        EXPECT_TRUE(synth.idle());
    }
}

INSTANTIATE_TEST_SUITE_P(Port61, Bits,
                         ::testing::Values(BitsCase{"GateAndData", kSpeakerBits, true},
                                           // OUT2 held high reaches the speaker: DC only.
                                           BitsCase{"DataWithoutGate", kSpeakerData, false},
                                           BitsCase{"GateWithoutData", kGate2, false},
                                           BitsCase{"Neither", 0, false}),
                         [](const ::testing::TestParamInfo<BitsCase>& i) { return i.param.name; });

// ---- level --------------------------------------------------------------------

TEST(Level, SwingsAtMinus12dBFSAndNeverReachesMinus6) {
    const Script s = busy_script();
    const std::vector<float> out = s.render(2 * kRate);
    EXPECT_LE(peak(out), 0.5f);

    // A steady 1 kHz square: its plateaus at +-kLevel, the band-limited
    // step's overshoot on top.
    const std::vector<float> tone = Script().start(0, 1194).render(kRate);
    std::vector<float> magnitude;
    for (size_t i = kRate / 2; i < tone.size(); ++i) {
        magnitude.push_back(std::fabs(tone[i]));
    }
    std::nth_element(magnitude.begin(), magnitude.begin() + magnitude.size() / 2, magnitude.end());
    EXPECT_NEAR(magnitude[magnitude.size() / 2], kLevel, 0.01);
    EXPECT_LE(peak(tone), kLevel * 1.25);
}

// ---- no clicks ----------------------------------------------------------------

// What is left of the output below about 25 Hz: a 20 ms moving average,
// twice over. A tone loses all but a trace of itself; a thump, the DC jump
// of a speaker that starts or stops at full swing, keeps its size.
std::vector<double> low_pass(const std::vector<float>& out) {
    const size_t w = kRate / 50;
    std::vector<double> x(out.begin(), out.end());
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<double> sum(x.size() + 1, 0.0);
        for (size_t i = 0; i < x.size(); ++i) {
            sum[i + 1] = sum[i] + x[i];
        }
        for (size_t i = 0; i < x.size(); ++i) {
            const size_t from = i >= w ? i - w + 1 : 0;
            x[i] = (sum[i + 1] - sum[from]) / static_cast<double>(w);
        }
    }
    return x;
}

struct ClickCase {
    const char* name;
    Script script;
    uint64_t event;    // the frame of the start, stop or retune
    uint16_t divisor;  // of the tone around it
};

class NoClick : public ::testing::TestWithParam<ClickCase> {};

// A square wave that starts or stops on a half-cycle has a little energy at
// low frequencies of its own: its first or last half-cycle, a quarter of
// the swing over half a period. Nothing beyond that may show; a tone that
// started on a full-size edge would leave half the swing, decaying with the
// DC blocker.
TEST_P(NoClick, LeavesNoMoreLowFrequencyThanTheSquareItself) {
    const ClickCase& c = GetParam();
    const std::vector<float> out = c.script.render(c.event + kRate / 2);
    const std::vector<double> low = low_pass(out);
    const double half_period = static_cast<double>(c.divisor) / 2 * kRate / kTimerClockHz;
    const double own = kLevel * half_period / (kRate / 50.0);
    double worst = 0;
    for (size_t i = c.event - kRate / 10; i < low.size(); ++i) {
        worst = std::max(worst, std::fabs(low[i]));
    }
    EXPECT_LE(worst, own + 1e-3) << "the square's own: " << own;
}

INSTANTIATE_TEST_SUITE_P(
    Events, NoClick,
    ::testing::Values(
        ClickCase{"Start440Hz", Script().start(10000, 2712), 10000, 2712},
        ClickCase{"Start1kHz", Script().start(10000, 1194), 10000, 1194},
        ClickCase{"Start15kHz", Script().start(10000, 79), 10000, 79},
        ClickCase{"Stop440Hz", Script().start(100, 2712).stop(30011), 30011, 2712},
        ClickCase{"Stop1kHz", Script().start(100, 1194).stop(30030), 30030, 1194},
        ClickCase{"Stop15kHz", Script().start(100, 79).stop(30000), 30000, 79},
        ClickCase{"RestartOnTheNextFrame", Script().start(100, 1194).stop(30000).start(30001, 1194),
                  30000, 1194},
        ClickCase{"RetuneOddToEven15kHz", Script().start(100, 79).retune(30000, 80), 30000, 80},
        ClickCase{"Retune1kHzTo440Hz", Script().start(100, 1194).retune(30000, 2712), 30000, 2712}),
    [](const ::testing::TestParamInfo<ClickCase>& i) { return i.param.name; });

TEST(NoClick, ToneStartsAndStopsOnHalfSizeEdges) {
    // 440 Hz: the first high half lasts 54 frames.
    const uint64_t start = 1000;
    const uint64_t stop = 1000 + 20 * 109 + 20;  // inside a high half
    const std::vector<float> out = Script().start(start, 2712).stop(stop).render(stop + 200);
    for (uint64_t f = 0; f < start; ++f) {
        ASSERT_EQ(out[f], 0.0f) << "before the start, frame " << f;
    }
    for (uint64_t f = start + kDelay + 8; f < start + 54; ++f) {
        EXPECT_NEAR(out[f], kLevel, 0.01) << "first high half, frame " << f;
    }
    for (uint64_t f = stop + 2 * kDelay; f < out.size(); ++f) {
        EXPECT_NEAR(out[f], 0.0, 0.005) << "after the stop, frame " << f;
    }
}

// ---- retuning -----------------------------------------------------------------

// The centre of the output's step around `frame`, from the centroid of the
// sample-to-sample differences of the signal before the DC blocker. Its
// droop, opposite on either side of an edge, would move the centroid by
// 1.4 ticks; the differences come back from the output exactly, as
// y[m] - keep * y[m-1].
double step_centre(const std::vector<float>& out, double frame) {
    const double keep = std::exp(-2.0 * M_PI * Synth::kDcBlockerHz / kRate);
    const auto mid = static_cast<int64_t>(std::lround(frame));
    double moment = 0;
    double sum = 0;
    for (int64_t m = mid - 20; m <= mid + 20; ++m) {
        const double d = static_cast<double>(out[m]) - keep * out[m - 1];
        moment += static_cast<double>(m) * d;
        sum += d;
    }
    return moment / sum - 0.5;
}

// After each retune the output's edges lie where the timer channel puts
// them, to a fraction of a tick: the half-cycle under way ends at its old
// length and the new count follows, with no jump in phase.
TEST(Retune, EdgesFollowTheTimerWithNoPhaseJump) {
    // Half-cycles of 40 frames or more, so that every edge stands alone.
    const uint64_t writes[] = {5003, 11017, 17111};
    const uint16_t counts[] = {3000, 2001, 4000};
    Script s;
    s.start(100, 2712);
    for (int i = 0; i < 3; ++i) {
        s.retune(writes[i], counts[i]);
    }
    const size_t frames = 24000;
    const std::vector<float> out = s.render(frames);
    const std::vector<Edge> edges = s.edges(frames);
    ASSERT_GT(edges.size(), 50u);

    const double ticks_per_frame = static_cast<double>(kTimerClockHz) / kRate;
    std::vector<double> measured;  // in ticks
    for (const Edge& e : edges) {
        const double centre = frame_of_tick(e.tick) + kDelay;
        if (centre + 21 >= frames) {
            break;
        }
        measured.push_back((step_centre(out, centre) - kDelay) * ticks_per_frame);
        EXPECT_NEAR(measured.back(), static_cast<double>(e.tick), 0.25) << "edge at " << e.tick;
    }

    // The half-cycle under way at each write keeps the old count's length.
    const uint16_t before[] = {2712, 3000, 2001};
    for (int i = 0; i < 3; ++i) {
        const double tick = static_cast<double>(render_test::tick_of_frame(writes[i]));
        size_t k = 1;
        while (k < measured.size() && measured[k] < tick) {
            ++k;
        }
        ASSERT_LT(k, measured.size());
        const bool ended_high = edges[k].high;  // the half-cycle under way was low
        const double old_half = ended_high ? before[i] / 2 : (before[i] + 1) / 2;
        EXPECT_NEAR(measured[k] - measured[k - 1], old_half, 0.5) << "retune " << i;
    }
}

}  // namespace
