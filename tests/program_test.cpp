// The program on a scripted console, with the timer channel model on its
// ports: the screens, the keys, the pitches and the two ways it ends.
#include "tone/program.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"

namespace {

using fake::Console;

constexpr uint8_t kEsc = 27;
constexpr uint8_t kEnter = 13;

// Each test queues key bytes on the scripted console, runs the whole program, then checks its exit
// status, the screen, the speaker model and the port log. Console and speaker are shared state
// that outlives a run, so SetUp clears both; a test that runs the program twice must decide for
// itself what to clear in between.
class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        Console::reset();
        fake::reset_speaker();
    }

    // Dismisses the title with `key`, then types `keys`.
    static void script(const std::vector<uint8_t>& keys, uint8_t title_key = ' ') {
        // The title takes the first byte in the queue, so this key must go in before the others;
        // without it the first key under test would be spent on dismissing the title.
        Console::type(std::vector<uint8_t>{title_key});
        Console::type(keys);
    }

    static uint32_t divisor() { return fake::speaker().divisor(); }
    static bool sounding() { return fake::speaker().sounding(); }
};

// The parentheses matter: braces would build a vector from a list of values instead of making
// copies of one key. A negative count would turn into a huge size in the cast.
std::vector<uint8_t> repeat(uint8_t key, int times) {
    return std::vector<uint8_t>(static_cast<size_t>(times), key);
}

// The left operand is taken by value, so appending changes a copy and not the caller's vector.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- screens -----------------------------------------------------------------

TEST_F(Program, TitleThenInstructionsWithTheCursorBelowThem) {
    script({kEsc});
    ASSERT_EQ(fake::run_program(), 0);

    const std::vector<std::string> title = {
        "                  Corvandelmistworks Proudly Presents",
        "                         Tonwick version 1.0",
        "",
        "",
        "",
        "                          By Pellinorvastrim",
        "",
        "",
        "",
        "Press any key to continue",
    };
    // A snapshot shows the console as a read finds it: index 0 is the wait at the title, index 1
    // the first read in the loop.
    const fake::Snapshot& at_title = Console::snapshots().at(0);
    // Snapshot rows count from 0, while cursor positions and Console::row() count from 1. The
    // title has ten entries, so the test r < 10 also keeps title[r] in range; the rows below must
    // be blank.
    for (int r = 0; r < Console::kRows; ++r) {
        EXPECT_EQ(at_title.rows[r], r < 10 ? title[r] : "") << "title row " << r + 1;
    }
    EXPECT_EQ(at_title.cursor_row, 11);
    EXPECT_EQ(at_title.cursor_col, 1);

    const fake::Snapshot& in_loop = Console::snapshots().at(1);
    EXPECT_EQ(in_loop.rows[0], "Use < and > to adjust the frequincy");
    EXPECT_EQ(in_loop.rows[1], "ESC to abort, ENTER to load in background");
    for (int r = 2; r < Console::kRows; ++r) {
        EXPECT_EQ(in_loop.rows[r], "") << "row " << r + 1;
    }
    EXPECT_EQ(in_loop.cursor_row, 3);
    EXPECT_EQ(in_loop.cursor_col, 1);

    // The end leaves the instructions on the screen and the cursor on row 3.
    EXPECT_EQ(Console::row(1), "Use < and > to adjust the frequincy");
    EXPECT_EQ(Console::row(2), "ESC to abort, ENTER to load in background");
    EXPECT_EQ(Console::cursor_row(), 3);
    EXPECT_EQ(Console::cursor_col(), 1);
}

TEST_F(Program, EveryKeyDismissesTheTitleAndNothingSoundsBeforeIt) {
    for (uint8_t title_key : {uint8_t{kEsc}, uint8_t{kEnter}, uint8_t{3}, uint8_t{'>'}}) {
        // The framework calls SetUp once per test, not once per pass of this loop, so it is called
        // again here to keep one pass's reads and tone out of the next.
        SetUp();
        script({kEnter}, title_key);
        ASSERT_EQ(fake::run_program(), 0) << "title key " << int{title_key};
        // Two reads, the title's and the one that gets ENTER, show that ESC or ENTER at the title
        // merely dismisses it and does not also act in the loop.
        EXPECT_EQ(Console::reads(), 2) << "title key " << int{title_key};
        EXPECT_EQ(divisor(), 79u) << "title key " << int{title_key};
        EXPECT_TRUE(sounding());
    }
}

TEST_F(Program, TheTitleTouchesNoPort) {
    Console::break_during_read(0);
    EXPECT_EQ(fake::run_program(), 255);
    EXPECT_TRUE(fake::port_log().empty());
}

// ---- keys and pitches ----------------------------------------------------------

struct KeyCase {
    const char* name;
    std::vector<uint8_t> keys;  // after the title; the last one ends the run
    // It starts at 15000 and moves by 10 a step, so 1498 steps down give 20 and 1776 up give
    // 32760. That is the last multiple of 10 an int16_t holds, as 32770 is past 32767.
    int16_t frequency;          // the program's frequency at the end
    // The timer clock, about 1193180 Hz, over the frequency, rounded down: 15000 gives 79.5, so
    // 79; 15100 gives 79.02, still 79; 15110 gives 78.97, so 78. Going down, 14920 gives 79.97 and
    // 14910 gives 80.02.
    uint32_t divisor;           // the divisor loaded in the timer
    // Checked apart from the divisor because silence leaves the count loaded: ESC after 30 steps
    // up ends with frequency 0 and the speaker off, yet the timer still holds 77, from 15300 Hz.
    bool sounding;              // the speaker at the end
};

// GoogleTest finds this through the argument's namespace, so it must stay beside KeyCase; a
// failing case is then shown by its name and not as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

// Program already derives from testing::Test, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Keys : public Program, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, EndInTheRightStateWithStatusZero) {
    const KeyCase& c = GetParam();
    script(c.keys);
    ASSERT_EQ(fake::run_program(), 0);
    EXPECT_EQ(tone::frequency, c.frequency);
    EXPECT_EQ(divisor(), c.divisor);
    EXPECT_EQ(sounding(), c.sounding);
    // One read for the title and one per scripted byte: the last key ended the run, no earlier one
    // did, and none was left unread.
    EXPECT_EQ(Console::reads(), 1 + static_cast<int>(c.keys.size()));
}

// Extended keys arrive as 0 and then a scan code, and the loop treats the two bytes as separate
// keys. F2's 60 is the code of '<', F4's 62 is '>', Alt-Z's 44 is ',' and Alt-C's 46 is '.', so
// these step; F1's 59 is ';' and does nothing. At 10 Hz the divisor would be about 119318, too big
// for 16 bits, so the timer is expected to stay at 59659, the count for 20 Hz.
INSTANTIATE_TEST_SUITE_P(
    Table, Keys,
    ::testing::Values(
        KeyCase{"EnterLeaves15000Sounding", {kEnter}, 15000, 79, true},
        KeyCase{"EscEndsSilent", {kEsc}, 0, 79, false},
        KeyCase{"EscAfterStepsEndsSilent", repeat('>', 30) + std::vector<uint8_t>{kEsc}, 0, 77,
                false},
        KeyCase{"TenStepsUpKeepTheDivisor", repeat('>', 10) + std::vector<uint8_t>{kEnter}, 15100,
                79, true},
        KeyCase{"EleventhStepUpChangesIt", repeat('>', 11) + std::vector<uint8_t>{kEnter}, 15110,
                78, true},
        KeyCase{"DotStepsUpLikeGreaterThan", repeat('.', 11) + std::vector<uint8_t>{kEnter}, 15110,
                78, true},
        KeyCase{"EightStepsDownKeepTheDivisor", repeat('<', 8) + std::vector<uint8_t>{kEnter},
                14920, 79, true},
        KeyCase{"NinthStepDownChangesIt", repeat('<', 9) + std::vector<uint8_t>{kEnter}, 14910, 80,
                true},
        KeyCase{"CommaStepsDownLikeLessThan", repeat(',', 9) + std::vector<uint8_t>{kEnter}, 14910,
                80, true},
        KeyCase{"StepsUpAndDownCancel",
                std::vector<uint8_t>{'>', '<', '.', ',', '>', '>', '<', '<'} +
                    std::vector<uint8_t>{kEnter},
                15000, 79, true},
        KeyCase{"OtherCharactersChangeNothing",
                std::vector<uint8_t>{3, 'a', ' ', 0, 0x7F, 0xFF, 9, 8, kEnter}, 15000, 79, true},
        KeyCase{"F2StepsDownThroughItsScanCode",
                std::vector<uint8_t>{0, 60} + repeat('<', 8) + std::vector<uint8_t>{kEnter}, 14910,
                80, true},
        KeyCase{"F4StepsUpThroughItsScanCode",
                std::vector<uint8_t>{0, 62} + repeat('>', 10) + std::vector<uint8_t>{kEnter}, 15110,
                78, true},
        KeyCase{"AltZStepsDown", std::vector<uint8_t>{0, 44, kEnter}, 14990, 79, true},
        KeyCase{"AltCStepsUp", std::vector<uint8_t>{0, 46, kEnter}, 15010, 79, true},
        KeyCase{"F1ChangesNothing", std::vector<uint8_t>{0, 59, kEnter}, 15000, 79, true},
        KeyCase{"1498StepsDownReach20Hz", repeat('<', 1498) + std::vector<uint8_t>{kEnter}, 20,
                59659, true},
        KeyCase{"TwoMoreStepsKeep20HzSounding", repeat('<', 1500) + std::vector<uint8_t>{'>', kEsc},
                0, 59659, false},
        KeyCase{"EnterAt10Leaves20HzSounding", repeat('<', 1499) + std::vector<uint8_t>{kEnter}, 10,
                59659, true},
        KeyCase{"EnterAt0EndsSilent", repeat('<', 1500) + std::vector<uint8_t>{kEnter}, 0, 59659,
                false},
        KeyCase{"1776StepsUpReach32760", repeat('>', 1776) + std::vector<uint8_t>{kEnter}, 32760,
                36, true},
        // The frequency's limits: a step past them is not taken, and the key
        // sets the tone again with the frequency as it is.
        KeyCase{"StepUpFrom32760IsNotTaken", repeat('>', 1780) + std::vector<uint8_t>{kEnter},
                32760, 36, true},
        KeyCase{"StepUpFrom32760ThenDown", repeat('>', 1780) + std::vector<uint8_t>{'<', kEnter},
                32750, 36, true},
        KeyCase{"StepDownFrom0IsNotTaken", repeat('<', 1505) + std::vector<uint8_t>{kEnter}, 0,
                59659, false},
        KeyCase{"StepDownFrom0ThenUpTo10", repeat('<', 1505) + std::vector<uint8_t>{'>', kEnter},
                10, 59659, true}));

TEST_F(Program, TheEleventhStepUpIsTheFirstThatChangesThePitch) {
    script(repeat('>', 11) + std::vector<uint8_t>{kEnter});
    ASSERT_EQ(fake::run_program(), 0);
    // The divisor the speaker had while each read waited.
    std::vector<uint32_t> heard;
    for (const fake::Snapshot& shot : Console::snapshots()) {
        heard.push_back(shot.divisor);
    }
    // Thirteen reads: the title with no count loaded, then 79 at the first read in the loop and
    // after steps 1 to 10, and 78 after the 11th. ENTER ends the run, so no read follows it.
    const std::vector<uint32_t> expected = {0, 79, 79, 79, 79, 79, 79, 79, 79, 79, 79, 79, 78};
    EXPECT_EQ(heard, expected);
    // Steps 1 to 10 write 79 again; the 11th writes 78 = 4Eh.
    int retunes_to_78 = 0;
    int retunes_to_79 = 0;
    // Written as i + 1 < size() because size() - 1 would wrap round to a huge number on an empty
    // log.
    for (size_t i = 0; i + 1 < fake::port_log().size(); ++i) {
        const fake::PortAccess& low = fake::port_log()[i];
        const fake::PortAccess& high = fake::port_log()[i + 1];
        // A count goes to port 42h as two writes in a row, low byte first. Counts below 256 have a
        // high byte of 0.
        if (low.write && low.port == 0x42 && high.write && high.port == 0x42) {
            retunes_to_78 += (low.value == 78 && high.value == 0);
            retunes_to_79 += (low.value == 79 && high.value == 0);
            // Steps over the high byte so that it cannot be taken for the low byte of another
            // pair.
            ++i;
        }
    }
    EXPECT_EQ(retunes_to_79, 11);  // the start and ten steps
    EXPECT_EQ(retunes_to_78, 1);
}

// Every key that stays in the loop sets the tone once: a two-part key twice.
TEST_F(Program, EveryKeyInTheLoopSetsTheToneOnce) {
    script({0, 59, 'x', 3, '>', kEnter});
    ASSERT_EQ(fake::run_program(), 0);
    int set_tones = 0;
    for (const fake::PortAccess& access : fake::port_log()) {
        // Setting a tone reads port 61h once to learn whether the speaker is on, so these reads
        // count the tones set. ENTER adds none here.
        set_tones += !access.write && access.port == 0x61;
    }
    EXPECT_EQ(set_tones, 1 + 5);  // the start, then 0, 59, 'x', 3 and '>'
}

TEST_F(Program, NoKeyEverEndsTheRunWithAnErrorLine) {
    // Both limits are overrun: 1776 steps reach 32760 and the other 24 are not taken, then 3276
    // steps reach 0 and 24 more are not taken.
    script(repeat('>', 1800) + repeat('<', 3300) + std::vector<uint8_t>{kEnter});
    ASSERT_EQ(fake::run_program(), 0);
    for (int r = 1; r <= Console::kRows; ++r) {
        EXPECT_EQ(Console::row(r).find("Runtime error"), std::string::npos);
    }
    // Row 3 is where the cursor stood during the loop, so nothing was printed on the way out.
    EXPECT_EQ(Console::cursor_row(), 3);
}

// ---- Ctrl-Break ----------------------------------------------------------------

TEST_F(Program, CtrlBreakAtTheTitleEndsWith255AndNoTone) {
    // Keys are waiting, yet the break decides how the read ends.
    Console::type("abc");
    Console::break_during_read(0);
    EXPECT_EQ(fake::run_program(), 255);
    EXPECT_EQ(Console::row(11), "^C");
    EXPECT_EQ(Console::row(10), "Press any key to continue");
    EXPECT_EQ(Console::cursor_row(), 12);
    EXPECT_EQ(Console::cursor_col(), 1);
    EXPECT_FALSE(sounding());
}

TEST_F(Program, CtrlBreakInTheLoopEndsWith255AndTheToneGoesOn) {
    script(repeat('>', 11) + std::vector<uint8_t>{'>', kEsc});
    // Read 0 is the title and read 1 comes before any step, so read 12 follows the 11th.
    Console::break_during_read(12);  // the read after the 11th step
    EXPECT_EQ(fake::run_program(), 255);
    EXPECT_EQ(Console::row(1), "Use < and > to adjust the frequincy");
    EXPECT_EQ(Console::row(2), "ESC to abort, ENTER to load in background");
    EXPECT_EQ(Console::row(3), "^C");
    EXPECT_EQ(Console::cursor_row(), 4);
    // The ESC still in the queue would have silenced the speaker, so a sounding tone shows it was
    // never acted on.
    EXPECT_TRUE(sounding());
    EXPECT_EQ(divisor(), 78u);
}

// ---- a tone left by an earlier run ------------------------------------------------

TEST_F(Program, AToneLeftSoundingGoesOnThroughTheTitleAndIsRetunedWithoutARestart) {
    // A hundred steps down from 15000 give 14000 Hz, and 1193180 / 14000 is 85.2, hence 85. ENTER
    // leaves that tone on for the second run.
    script(repeat('<', 100) + std::vector<uint8_t>{kEnter});
    ASSERT_EQ(fake::run_program(), 0);
    ASSERT_TRUE(sounding());
    ASSERT_EQ(divisor(), 85u);  // 14000 Hz

    // The second run: the title wait finds the old tone still sounding.
    Console::reset();
    // The log is cleared but the speaker is not reset, since the tone left sounding is what the
    // second run must find.
    fake::clear_log();
    script({kEsc});
    ASSERT_EQ(fake::run_program(), 0);
    EXPECT_TRUE(Console::snapshots().at(0).sounding);
    EXPECT_EQ(Console::snapshots().at(0).divisor, 85u);
    EXPECT_TRUE(Console::snapshots().at(1).sounding);
    EXPECT_EQ(Console::snapshots().at(1).divisor, 79u);

    // The first set tone found the speaker sounding, so it only loaded the
    // new count: no control word, and port 61h was left alone until ESC.
    const std::vector<fake::PortAccess> expected = {
        fake::in(0x61, 0x03 | (fake::port_log().at(0).value & 0x20)),
        fake::out(0x42, 79),
        fake::out(0x42, 0),
    };
    // Stops the test before begin() + 3 could run past the end of a shorter log.
    ASSERT_GE(fake::port_log().size(), expected.size());
    // In the expected read of 61h the two low bits are set, meaning the speaker is on. Bit 20h
    // follows the timer's output and depends on the moment of the read, so it is copied from the
    // log instead of being fixed.
    EXPECT_EQ(std::vector<fake::PortAccess>(fake::port_log().begin(), fake::port_log().begin() + 3),
              expected);
    EXPECT_FALSE(sounding());
    EXPECT_EQ(divisor(), 79u);
}

}  // namespace
