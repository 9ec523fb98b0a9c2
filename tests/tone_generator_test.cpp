// Set tone and stop tone, as port accesses.
#include "platform/tone_generator.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "platform/pc_speaker/pc_hardware.h"

namespace {

using fake::in;
using fake::out;
using fake::PortAccess;
using namespace pc_speaker;

// Checks the exact port traffic of set_tone and stop_tone against a fake speaker that logs
// accesses. A test brings the speaker into a starting state, clears the log, makes the call under
// test, then compares the log in order and looks at the state the fake ends in. The fake's state
// is shared by the tests, so the fixture resets it before each one. Accesses made by the test
// itself must be cleared before the call, or they would shift the expected list.
void PrintAccesses(const std::vector<PortAccess>& log, std::ostream* os) {
    for (const PortAccess& a : log) {
        char text[32];
        snprintf(text, sizeof text, "%s %02Xh %02Xh; ", a.write ? "out" : "in", a.port, a.value);
        *os << text;
    }
}

}  // namespace

namespace fake {
// googletest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// PortAccess; in the unnamed namespace a failed comparison would not use it.
void PrintTo(const PortAccess& a, std::ostream* os) {
    PrintAccesses({a}, os);
}
}  // namespace fake

namespace {

class ToneGenerator : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset_speaker(); }

    // Leaves port 61h with `bits` (bits 0 to 3) and forgets the accesses.
    static void given_port61(uint8_t bits) {
        fake::speaker().out(kPortSystemControl, bits);
        fake::clear_log();
    }
    static uint8_t read61() { return fake::speaker().in(kPortSystemControl); }
};

// No row may set both bit 0 and bit 1: that is a sounding speaker, which gets only a new count,
// and the five accesses expected here would not come.
struct StartCase {
    const char* name;
    uint8_t port61;  // bits 0 to 3 before set tone
};

class StartsTheTone : public ToneGenerator, public ::testing::WithParamInterface<StartCase> {};

// A speaker that is not sounding, with both bits clear or only one of them
// set, gets the whole start: control word, count, then both bits, with the
// port's other bits kept as read.
TEST_P(StartsTheTone, WithTheControlWordTheCountAndBothBits) {
    given_port61(GetParam().port61);
    // Read back rather than taken from the parameter, because the port may return more than bits 0
    // to 3. The test relies on the next read, the one in set_tone, giving the same value.
    const uint8_t before = read61();
    fake::clear_log();

    platform::set_tone(15000);  // 1193181 div 15000 = 79 = 004Fh

    // Order counts: the control word precedes the count, the low byte precedes the high one, and
    // the bits in port 61h are set only once the count is complete.
    const std::vector<PortAccess> expected = {
        in(0x61, before),
        out(0x43, 0xB6),
        out(0x42, 0x4F),
        out(0x42, 0x00),
        out(0x61, static_cast<uint8_t>(before | 0x03)),
    };
    EXPECT_EQ(fake::port_log(), expected);
    EXPECT_TRUE(fake::speaker().sounding());
    EXPECT_EQ(fake::speaker().divisor(), 79u);
    EXPECT_EQ(fake::speaker().system_control() & 0x0C, GetParam().port61 & 0x0C);
}

INSTANTIATE_TEST_SUITE_P(Table, StartsTheTone,
                         ::testing::Values(StartCase{"Silent", 0x00}, StartCase{"GateOnly", 0x01},
                                           StartCase{"DataOnly", 0x02},
                                           StartCase{"SilentWithParityBits", 0x0C},
                                           StartCase{"GateOnlyWithParityBits", 0x0D}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToneGenerator, ASoundingToneTakesOnlyTheNewCount) {
    platform::set_tone(15000);
    fake::clear_log();

    platform::set_tone(15110);  // divisor 78

    // The value read is copied from the log, so this comparison cannot fail on it; the check of
    // bits 0 and 1 below covers it.
    const std::vector<PortAccess> expected = {in(0x61, fake::port_log().at(0).value), out(0x42, 78),
                                              out(0x42, 0)};
    EXPECT_EQ(fake::port_log(), expected);
    EXPECT_EQ(fake::port_log().at(0).value & 0x03, 0x03);
}

struct DivisorCase {
    uint16_t hertz;
    // Zero is a marker, not a quotient: it stands for frequencies whose divisor does not fit 16
    // bits, and for 0 Hz.
    uint32_t divisor;  // 0: no port is touched
};

class Divisors : public ToneGenerator, public ::testing::WithParamInterface<DivisorCase> {};

TEST_P(Divisors, AreTheClockDividedByTheFrequency) {
    platform::set_tone(GetParam().hertz);
    if (GetParam().divisor == 0) {
        // Not even the read of port 61h is allowed, so the frequency has to be rejected before the
        // port is looked at.
        EXPECT_TRUE(fake::port_log().empty());
        EXPECT_FALSE(fake::speaker().sounding());
        return;
    }
    EXPECT_EQ(fake::speaker().divisor(), GetParam().divisor);
    // Entries 0 and 1 are the read and the control word, as the speaker starts silent. For 19 Hz
    // the divisor 62799 is F54Fh: 4Fh goes out first, then F5h.
    EXPECT_EQ(fake::port_log().at(2), out(0x42, GetParam().divisor & 0xFF));
    EXPECT_EQ(fake::port_log().at(3), out(0x42, GetParam().divisor >> 8));
}

// 18 and 19 Hz straddle the limit: 1193181 div 18 = 66287 is too large for 16 bits, 62799 fits.
// 15100 and 15110 Hz show that the quotient is cut, not rounded: 78.97 gives 78.
INSTANTIATE_TEST_SUITE_P(Table, Divisors,
                         ::testing::Values(DivisorCase{0, 0}, DivisorCase{10, 0},
                                           DivisorCase{18, 0}, DivisorCase{19, 62799},
                                           DivisorCase{20, 59659}, DivisorCase{440, 2711},
                                           DivisorCase{14910, 80}, DivisorCase{15000, 79},
                                           DivisorCase{15100, 79}, DivisorCase{15110, 78},
                                           DivisorCase{32760, 36}, DivisorCase{65535, 18}));

// A frequency too low to play is ignored, not taken as a stop: the 20 Hz tone goes on with its
// divisor.
TEST_F(ToneGenerator, EighteenHertzOrLessKeepsASoundingTone) {
    platform::set_tone(20);
    fake::clear_log();
    platform::set_tone(18);
    platform::set_tone(0);
    EXPECT_TRUE(fake::port_log().empty());
    EXPECT_TRUE(fake::speaker().sounding());
    EXPECT_EQ(fake::speaker().divisor(), 59659u);
}

TEST_F(ToneGenerator, StopClearsBothBitsKeepsTheOthersAndTheDivisor) {
    // Bits 2 and 3 are set beforehand so that their loss would show: the low four bits go from 0Ch
    // to 0Fh at the start and back to 0Ch at the stop.
    given_port61(0x0C);
    platform::set_tone(15000);
    fake::clear_log();

    platform::stop_tone();

    const uint8_t before = fake::port_log().at(0).value;
    const std::vector<PortAccess> expected = {in(0x61, before),
                                              out(0x61, static_cast<uint8_t>(before & ~0x03))};
    EXPECT_EQ(fake::port_log(), expected);
    EXPECT_EQ(fake::speaker().system_control(), 0x0C);
    EXPECT_FALSE(fake::speaker().sounding());
    EXPECT_EQ(fake::speaker().divisor(), 79u);
}

TEST_F(ToneGenerator, StartAfterStopRunsTheWholeStartAgain) {
    platform::set_tone(15000);
    platform::stop_tone();
    fake::clear_log();

    platform::set_tone(440);

    // An assertion, so that a short log ends the test here instead of making at() throw below. The
    // five are the read, the control word, two count bytes and the write to port 61h; a divisor
    // left from the earlier tone must not shorten this.
    ASSERT_EQ(fake::port_log().size(), 5u);
    EXPECT_EQ(fake::port_log().at(1), out(0x43, 0xB6));
    EXPECT_TRUE(fake::speaker().sounding());
    EXPECT_EQ(fake::speaker().divisor(), 2711u);
}

}  // namespace
