// Timer channel 2 and port 61h, tick by tick.
#include "platform/pc_speaker/speaker_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace pc_speaker;

struct Edge {
    uint64_t tick;
    bool high;
    bool operator==(const Edge& o) const { return tick == o.tick && high == o.high; }
};

void PrintTo(const Edge& e, std::ostream* os) {
    *os << (e.high ? "up@" : "down@") << e.tick;
}

class Model : public ::testing::Test {
  protected:
    SpeakerModel model;

    void start(uint32_t count, uint8_t control_word = kCounter2SquareWave) {
        model.out(kPortTimerControl, control_word);
        write_count(count);
        model.out(kPortSystemControl, kSpeakerBits);
    }
    void write_count(uint32_t count) {
        model.out(kPortCounter2, static_cast<uint8_t>(count));
        model.out(kPortCounter2, static_cast<uint8_t>(count >> 8));
    }
    std::vector<Edge> run(uint64_t ticks) {
        std::vector<Edge> edges;
        model.run(ticks, [&](uint64_t tick, bool high) { edges.push_back({tick, high}); });
        return edges;
    }
    // The lengths of the half-cycles between successive edges.
    static std::vector<uint64_t> halves(const std::vector<Edge>& edges) {
        std::vector<uint64_t> lengths;
        for (size_t i = 1; i < edges.size(); ++i) {
            lengths.push_back(edges[i].tick - edges[i - 1].tick);
        }
        return lengths;
    }
};

// ---- mode 3 -------------------------------------------------------------------

struct CountCase {
    uint32_t written;  // 16-bit count as written; 0 means 65536
    uint64_t high;
    uint64_t low;
};

class SquareWave : public Model, public ::testing::WithParamInterface<CountCase> {};

TEST_P(SquareWave, HighForHalfTheCountRoundedUpLowForTheRest) {
    const CountCase& c = GetParam();
    start(c.written);
    ASSERT_TRUE(model.level());
    const std::vector<Edge> edges = run(1 + 3 * (c.high + c.low));

    ASSERT_GE(edges.size(), 6u);
    // The count is taken on the clock after the write; the high half follows.
    EXPECT_EQ(edges[0], (Edge{1 + c.high, false}));
    EXPECT_EQ(edges[1], (Edge{1 + c.high + c.low, true}));
    const std::vector<uint64_t> lengths = halves(edges);
    for (size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_EQ(lengths[i], i % 2 == 0 ? c.low : c.high) << "half " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, SquareWave,
                         ::testing::Values(CountCase{2, 1, 1}, CountCase{3, 2, 1},
                                           CountCase{36, 18, 18}, CountCase{79, 40, 39},
                                           CountCase{80, 40, 40}, CountCase{59659, 29830, 29829},
                                           CountCase{0, 32768, 32768}));

TEST_F(Model, ACountOfOneHoldsOut2High) {
    start(1);
    EXPECT_TRUE(run(1000).empty());
    EXPECT_TRUE(model.level());
}

TEST_F(Model, TheBcdAndOtherModesAreNotModelled) {
    for (uint8_t word : {0xB0, 0xB2, 0xB4, 0xB8, 0xBA, 0xB7}) {
        EXPECT_FALSE(SpeakerModel::accepts_out(kPortTimerControl, word)) << int{word};
    }
}

// ---- retuning -------------------------------------------------------------------

TEST_F(Model, ANewCountWaitsForTheEndOfTheHalfCycle) {
    start(100);       // halves of 50, the first ending at tick 51
    run(20);          // in the middle of the first high half
    write_count(40);  // halves of 20 from the end of this one
    const std::vector<Edge> edges = run(200);
    ASSERT_GE(edges.size(), 4u);
    EXPECT_EQ(edges[0], (Edge{51, false}));
    EXPECT_EQ(edges[1], (Edge{71, true}));
    EXPECT_EQ(edges[2], (Edge{91, false}));
    EXPECT_EQ(model.divisor(), 40u);
}

TEST_F(Model, TheLowByteAloneDisturbsNothing) {
    start(100);
    run(20);
    model.out(kPortCounter2, 40);  // the high byte never comes
    const std::vector<uint64_t> lengths = halves(run(1000));
    for (uint64_t length : lengths) {
        EXPECT_EQ(length, 50u);
    }
    EXPECT_EQ(model.divisor(), 100u);
}

TEST_F(Model, OneByteAccessModesLoadTheirByte) {
    // Low byte only: 0x4F = 79. High byte only: 0x01 << 8 = 256.
    start(0, 0x96);
    EXPECT_EQ(model.divisor(), 65536u);  // the first byte written, 0, is 65536
    model.out(kPortTimerControl, 0x96);
    model.out(kPortCounter2, 79);
    EXPECT_EQ(model.divisor(), 79u);
    model.out(kPortTimerControl, 0xA6);
    model.out(kPortCounter2, 1);
    EXPECT_EQ(model.divisor(), 256u);
}

TEST_F(Model, AControlWordStopsTheCounterWithOut2HighUntilACountComes) {
    start(80);
    run(60);  // low half, from tick 41
    ASSERT_FALSE(model.out2());
    model.out(kPortTimerControl, kCounter2SquareWave);
    EXPECT_TRUE(model.out2());
    EXPECT_TRUE(run(1000).empty());
    EXPECT_FALSE(model.sounding());

    write_count(80);
    const std::vector<Edge> edges = run(100);
    ASSERT_FALSE(edges.empty());
    EXPECT_EQ(edges[0], (Edge{1060 + 1 + 40, false}));
}

// ---- port 61h -------------------------------------------------------------------

TEST_F(Model, GateLowForcesOut2HighAndARisingGateRestartsTheCount) {
    start(80);
    run(50);  // low since tick 41
    ASSERT_FALSE(model.out2());

    model.out(kPortSystemControl, kSpeakerData);  // gate off, data on
    EXPECT_TRUE(model.out2());
    EXPECT_TRUE(model.level());
    EXPECT_TRUE(run(500).empty());

    model.out(kPortSystemControl, kSpeakerBits);
    const std::vector<Edge> edges = run(100);
    ASSERT_FALSE(edges.empty());
    EXPECT_EQ(edges[0], (Edge{550 + 1 + 40, false}));
}

TEST_F(Model, DataBitOffSilencesTheSpeakerWhileOut2GoesOnCounting) {
    start(80);
    model.out(kPortSystemControl, kGate2);
    EXPECT_FALSE(model.level());
    EXPECT_TRUE(run(1000).empty());
    // OUT2 still toggles, and port 61h bit 5 shows it.
    int highs = 0;
    for (int i = 0; i < 80; ++i) {
        run(1);
        highs += (model.in(kPortSystemControl)&kOut2) != 0;
    }
    EXPECT_EQ(highs, 40);
}

TEST_F(Model, Port61hKeepsBitsZeroToThreeAndShowsOut2InBitFive) {
    model.out(kPortSystemControl, 0xFC);
    EXPECT_EQ(model.system_control(), 0x0C);
    EXPECT_EQ(model.in(kPortSystemControl), 0x0C | kOut2);  // OUT2 is high while counter 2 idles
}

// ---- what the model knows ---------------------------------------------------------

struct AccessCase {
    uint16_t port;
    uint8_t value;
    bool accepted;
};

class Accepts : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Accepts, OnlyCounter2InMode3AndPort61h) {
    EXPECT_EQ(SpeakerModel::accepts_out(GetParam().port, GetParam().value), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Accepts,
    ::testing::Values(AccessCase{0x42, 0x00, true}, AccessCase{0x42, 0xFF, true},
                      AccessCase{0x61, 0xFF, true}, AccessCase{0x43, 0xB6, true},
                      AccessCase{0x43, 0xBE, true},  // mode 3 with the unused bit set
                      AccessCase{0x43, 0x96, true}, AccessCase{0x43, 0xA6, true},
                      AccessCase{0x43, 0x80, true},   // latch counter 2
                      AccessCase{0x43, 0x36, false},  // counter 0: the system clock
                      AccessCase{0x43, 0x76, false},  // counter 1: memory refresh
                      AccessCase{0x43, 0xC2, false},  // read-back command
                      AccessCase{0x43, 0xB7, false},  // BCD
                      AccessCase{0x43, 0xB0, false},  // mode 0
                      AccessCase{0x40, 0x00, false}, AccessCase{0x41, 0x00, false},
                      AccessCase{0x60, 0x00, false}, AccessCase{0x142, 0x00, false}));

TEST_F(Model, RefusedAccessesChangeNothingAndReadAsFF) {
    start(80);
    model.out(kPortTimerControl, 0x36);
    model.out(0x40, 1);
    EXPECT_EQ(model.in(0x40), 0xFF);
    EXPECT_EQ(model.in(kPortTimerControl), 0xFF);
    EXPECT_EQ(halves(run(400)), std::vector<uint64_t>(8, 40));  // edges at 41, 81, ... 361
}

TEST_F(Model, ALatchedCountReadsBackLowThenHigh) {
    start(1000);
    run(101);  // 100 ticks into the first high half: 400 ticks left, count 800
    model.out(kPortTimerControl, 0x80);
    run(10);  // the latch holds while the counter moves on
    const uint8_t low = model.in(kPortCounter2);
    const uint8_t high = model.in(kPortCounter2);
    EXPECT_EQ(low | high << 8, 800);
}

}  // namespace
