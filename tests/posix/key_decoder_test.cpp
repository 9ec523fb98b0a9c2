// The terminal key decoder: terminal bytes and their arrival times in, the
// PC's keys out. Every case runs on the decoder alone, without a terminal.
#include "platform/posix/key_decoder.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using posix::KeyDecoder;
using Keys = std::vector<uint8_t>;

// A key that gives no character: 0, then its PC scan code.
Keys scan(uint8_t code) {
    return {0, code};
}
constexpr uint8_t kPlaceholder = KeyDecoder::kPlaceholder;

Keys pop_all(KeyDecoder& decoder) {
    Keys keys;
    uint8_t key;
    while (decoder.pop(key)) {
        keys.push_back(key);
    }
    return keys;
}

void feed(KeyDecoder& decoder, const std::string& bytes, uint64_t now_ms) {
    for (char byte : bytes) {
        decoder.feed(static_cast<uint8_t>(byte), now_ms);
    }
}

// How a sequence reaches the decoder: in one read, or one byte per read
// with 10 ms between them (well inside the ESC wait).
enum class Arrival { kOneRead, kByteByByte };

Keys decode(const std::string& bytes, Arrival arrival, KeyDecoder& decoder) {
    uint64_t now = 1000;
    for (char byte : bytes) {
        decoder.feed(static_cast<uint8_t>(byte), now);
        if (arrival == Arrival::kByteByByte) {
            now += 10;
        }
    }
    return pop_all(decoder);
}

struct Case {
    const char* name;
    std::string bytes;
    Keys keys;
};

std::string case_name(const testing::TestParamInfo<std::tuple<Case, Arrival>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == Arrival::kOneRead ? "_OneRead" : "_ByteByByte");
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Given a complete sequence, when it arrives in one read or split byte by
// byte across reads, then its keys come out at its last byte: the ESC wait
// adds nothing.
class CompleteInput : public testing::TestWithParam<std::tuple<Case, Arrival>> {};

TEST_P(CompleteInput, GivesItsKeysAtItsLastByte) {
    const Case& c = std::get<0>(GetParam());
    KeyDecoder decoder;
    EXPECT_EQ(decode(c.bytes, std::get<1>(GetParam()), decoder), c.keys);
    decoder.timeout(4000);
    EXPECT_EQ(pop_all(decoder), Keys{});
    // The sequence ended where it should: the next byte is a key of its own.
    decoder.feed('x', 5000);
    EXPECT_EQ(pop_all(decoder), Keys{'x'});
}

// clang-format off
const Case kKeySequences[] = {
    // F1-F4: xterm's SS3, the CSI ~ form, the Linux console's ESC [ [.
    {"F1_Ss3", "\x1bOP", scan(59)},        {"F1_Tilde", "\x1b[11~", scan(59)},
    {"F1_Linux", "\x1b[[A", scan(59)},     {"F2_Ss3", "\x1bOQ", scan(60)},
    {"F2_Tilde", "\x1b[12~", scan(60)},    {"F2_Linux", "\x1b[[B", scan(60)},
    {"F3_Ss3", "\x1bOR", scan(61)},        {"F3_Tilde", "\x1b[13~", scan(61)},
    {"F3_Linux", "\x1b[[C", scan(61)},     {"F4_Ss3", "\x1bOS", scan(62)},
    {"F4_Tilde", "\x1b[14~", scan(62)},    {"F4_Linux", "\x1b[[D", scan(62)},
    {"F5_Tilde", "\x1b[15~", scan(63)},    {"F5_Linux", "\x1b[[E", scan(63)},
    {"F6", "\x1b[17~", scan(64)},          {"F7", "\x1b[18~", scan(65)},
    {"F8", "\x1b[19~", scan(66)},          {"F9", "\x1b[20~", scan(67)},
    {"F10", "\x1b[21~", scan(68)},         {"F11", "\x1b[23~", scan(133)},
    {"F12", "\x1b[24~", scan(134)},
    // Shift, Ctrl and Alt with F1-F12 in xterm's modifier forms.
    {"ShiftF1", "\x1b[1;2P", scan(84)},    {"CtrlF1", "\x1b[1;5P", scan(94)},
    {"AltF1", "\x1b[1;3P", scan(104)},     {"ShiftF2", "\x1b[1;2Q", scan(85)},
    {"CtrlF2", "\x1b[1;5Q", scan(95)},     {"AltF2", "\x1b[1;3Q", scan(105)},
    {"ShiftF3", "\x1b[1;2R", scan(86)},    {"CtrlF3", "\x1b[1;5R", scan(96)},
    {"AltF3", "\x1b[1;3R", scan(106)},     {"ShiftF4", "\x1b[1;2S", scan(87)},
    {"CtrlF4", "\x1b[1;5S", scan(97)},     {"AltF4", "\x1b[1;3S", scan(107)},
    {"ShiftF5", "\x1b[15;2~", scan(88)},   {"CtrlF5", "\x1b[15;5~", scan(98)},
    {"AltF5", "\x1b[15;3~", scan(108)},    {"ShiftF6", "\x1b[17;2~", scan(89)},
    {"CtrlF6", "\x1b[17;5~", scan(99)},    {"AltF6", "\x1b[17;3~", scan(109)},
    {"ShiftF7", "\x1b[18;2~", scan(90)},   {"CtrlF7", "\x1b[18;5~", scan(100)},
    {"AltF7", "\x1b[18;3~", scan(110)},    {"ShiftF8", "\x1b[19;2~", scan(91)},
    {"CtrlF8", "\x1b[19;5~", scan(101)},   {"AltF8", "\x1b[19;3~", scan(111)},
    {"ShiftF9", "\x1b[20;2~", scan(92)},   {"CtrlF9", "\x1b[20;5~", scan(102)},
    {"AltF9", "\x1b[20;3~", scan(112)},    {"ShiftF10", "\x1b[21;2~", scan(93)},
    {"CtrlF10", "\x1b[21;5~", scan(103)},  {"AltF10", "\x1b[21;3~", scan(113)},
    {"ShiftF11", "\x1b[23;2~", scan(135)}, {"CtrlF11", "\x1b[23;5~", scan(137)},
    {"AltF11", "\x1b[23;3~", scan(139)},   {"ShiftF12", "\x1b[24;2~", scan(136)},
    {"CtrlF12", "\x1b[24;5~", scan(138)},  {"AltF12", "\x1b[24;3~", scan(140)},
    // Older xterms: the modifier between O and the letter, or on the ~ form.
    {"ShiftF1_Ss3Modifier", "\x1bO2P", scan(84)}, {"CtrlF4_Ss3Modifier", "\x1bO5S", scan(97)},
    {"ShiftF1_TildeModifier", "\x1b[11;2~", scan(84)},
    // The Linux console and rxvt: Shift-F3..F10 as numbers of their own.
    {"ShiftF3_Linux", "\x1b[25~", scan(86)},  {"ShiftF4_Linux", "\x1b[26~", scan(87)},
    {"ShiftF5_Linux", "\x1b[28~", scan(88)},  {"ShiftF6_Linux", "\x1b[29~", scan(89)},
    {"ShiftF7_Linux", "\x1b[31~", scan(90)},  {"ShiftF8_Linux", "\x1b[32~", scan(91)},
    {"ShiftF9_Linux", "\x1b[33~", scan(92)},  {"ShiftF10_Linux", "\x1b[34~", scan(93)},
    // rxvt: $ is Shift, ^ is Ctrl, @ is Ctrl+Shift, a leading ESC is Alt.
    {"ShiftF11_Rxvt", "\x1b[23$", scan(135)}, {"ShiftF12_Rxvt", "\x1b[24$", scan(136)},
    {"CtrlF1_Rxvt", "\x1b[11^", scan(94)},    {"CtrlF5_Rxvt", "\x1b[15^", scan(98)},
    {"CtrlF12_Rxvt", "\x1b[24^", scan(138)},  {"CtrlShiftF1_Rxvt", "\x1b[11@", scan(94)},
    {"AltF1_Rxvt", "\x1b\x1b[11~", scan(104)}, {"AltF1_EscSs3", "\x1b\x1bOP", scan(104)},
    {"AltF5_EscLinux", "\x1b\x1b[[E", scan(108)},
    // Several modifiers: Alt counts first, then Ctrl, then Shift; Meta is Alt.
    {"CtrlShiftF1", "\x1b[1;6P", scan(94)},   {"CtrlAltF1", "\x1b[1;7P", scan(104)},
    {"ShiftAltF5", "\x1b[15;4~", scan(108)},  {"MetaF1", "\x1b[1;9P", scan(104)},
    // The arrows: CSI and SS3 (application mode), xterm's modifiers, rxvt's
    // CSI a..d (Shift) and ESC O a..d (Ctrl). The grey keys ignore Shift.
    {"Up", "\x1b[A", scan(72)},              {"Up_Ss3", "\x1bOA", scan(72)},
    {"ShiftUp", "\x1b[1;2A", scan(72)},      {"CtrlUp", "\x1b[1;5A", scan(141)},
    {"AltUp", "\x1b[1;3A", scan(152)},       {"ShiftUp_Rxvt", "\x1b[a", scan(72)},
    {"CtrlUp_Rxvt", "\x1bOa", scan(141)},    {"AltUp_Rxvt", "\x1b\x1b[A", scan(152)},
    {"Down", "\x1b[B", scan(80)},            {"Down_Ss3", "\x1bOB", scan(80)},
    {"CtrlDown", "\x1b[1;5B", scan(145)},    {"AltDown", "\x1b[1;3B", scan(160)},
    {"ShiftDown_Rxvt", "\x1b[b", scan(80)},  {"CtrlDown_Rxvt", "\x1bOb", scan(145)},
    {"Right", "\x1b[C", scan(77)},           {"Right_Ss3", "\x1bOC", scan(77)},
    {"CtrlRight", "\x1b[1;5C", scan(116)},   {"AltRight", "\x1b[1;3C", scan(157)},
    {"ShiftRight_Rxvt", "\x1b[c", scan(77)}, {"CtrlRight_Rxvt", "\x1bOc", scan(116)},
    {"Left", "\x1b[D", scan(75)},            {"Left_Ss3", "\x1bOD", scan(75)},
    {"CtrlLeft", "\x1b[1;5D", scan(115)},    {"AltLeft", "\x1b[1;3D", scan(155)},
    {"ShiftLeft_Rxvt", "\x1b[d", scan(75)},  {"CtrlLeft_Rxvt", "\x1bOd", scan(115)},
    {"AltLeft_Rxvt", "\x1b\x1b[D", scan(155)},
    // Home and End: xterm's CSI H/F and SS3 H/F, tmux's and the Linux
    // console's CSI 1~/4~, rxvt's CSI 7~/8~.
    {"Home", "\x1b[H", scan(71)},            {"Home_Ss3", "\x1bOH", scan(71)},
    {"Home_Tmux", "\x1b[1~", scan(71)},      {"Home_Rxvt", "\x1b[7~", scan(71)},
    {"ShiftHome", "\x1b[1;2H", scan(71)},    {"CtrlHome", "\x1b[1;5H", scan(119)},
    {"AltHome", "\x1b[1;3H", scan(151)},     {"CtrlHome_Tilde", "\x1b[1;5~", scan(119)},
    {"CtrlHome_Rxvt", "\x1b[7^", scan(119)}, {"ShiftHome_Rxvt", "\x1b[7$", scan(71)},
    {"End", "\x1b[F", scan(79)},             {"End_Ss3", "\x1bOF", scan(79)},
    {"End_Tmux", "\x1b[4~", scan(79)},       {"End_Rxvt", "\x1b[8~", scan(79)},
    {"CtrlEnd", "\x1b[1;5F", scan(117)},     {"AltEnd", "\x1b[1;3F", scan(159)},
    {"CtrlEnd_Rxvt", "\x1b[8^", scan(117)},
    // PgUp, PgDn, Ins, Del.
    {"PgUp", "\x1b[5~", scan(73)},           {"ShiftPgUp", "\x1b[5;2~", scan(73)},
    {"CtrlPgUp", "\x1b[5;5~", scan(132)},    {"AltPgUp", "\x1b[5;3~", scan(153)},
    {"CtrlPgUp_Rxvt", "\x1b[5^", scan(132)}, {"ShiftPgUp_Rxvt", "\x1b[5$", scan(73)},
    {"PgDn", "\x1b[6~", scan(81)},           {"CtrlPgDn", "\x1b[6;5~", scan(118)},
    {"AltPgDn", "\x1b[6;3~", scan(161)},     {"CtrlPgDn_Rxvt", "\x1b[6^", scan(118)},
    {"Ins", "\x1b[2~", scan(82)},            {"CtrlIns", "\x1b[2;5~", scan(146)},
    {"AltIns", "\x1b[2;3~", scan(162)},      {"ShiftIns_Rxvt", "\x1b[2$", scan(82)},
    {"CtrlIns_Rxvt", "\x1b[2^", scan(146)},  {"Del", "\x1b[3~", scan(83)},
    {"CtrlDel", "\x1b[3;5~", scan(147)},     {"AltDel", "\x1b[3;3~", scan(163)},
    {"CtrlDel_Rxvt", "\x1b[3^", scan(147)},
    // Keypad 5 with Num Lock off: xterm's CSI E and SS3 E, the Linux
    // console's CSI G.
    {"Center", "\x1b[E", scan(76)},          {"Center_Ss3", "\x1bOE", scan(76)},
    {"Center_Linux", "\x1b[G", scan(76)},    {"CtrlCenter", "\x1b[1;5E", scan(143)},
    // Shift-Tab, and Tab with other modifiers.
    {"ShiftTab", "\x1b[Z", scan(15)},        {"CtrlShiftTab", "\x1b[1;6Z", scan(148)},
    {"AltTab", "\x1b\t", scan(165)},
    // The keypad in application mode types characters.
    {"KeypadEnter", "\x1bOM", {13}},         {"KeypadStar", "\x1bOj", {'*'}},
    {"KeypadPlus", "\x1bOk", {'+'}},         {"KeypadZero", "\x1bOp", {'0'}},
    {"KeypadNine", "\x1bOy", {'9'}},         {"KeypadEquals", "\x1bOX", {'='}},
    // Alt with a letter gives the letter's scan code, with either case.
    {"AltA", "\x1b" "a", scan(30)},          {"AltShiftA", "\x1b" "A", scan(30)},
    {"AltQ", "\x1bq", scan(16)},             {"AltP", "\x1bp", scan(25)},
    {"AltL", "\x1bl", scan(38)},             {"AltM", "\x1bm", scan(50)},
    {"AltZ", "\x1bz", scan(44)},             {"AltX", "\x1bx", scan(45)},
    {"AltC", "\x1b" "c", scan(46)},
    // Alt with a digit gives 120-129 for Alt+1 .. Alt+0; Shift changes nothing.
    {"Alt1", "\x1b" "1", scan(120)},         {"Alt2", "\x1b" "2", scan(121)},
    {"Alt5", "\x1b" "5", scan(124)},         {"Alt9", "\x1b" "9", scan(128)},
    {"Alt0", "\x1b" "0", scan(129)},         {"AltShift1", "\x1b!", scan(120)},
    // Alt with the other typing keys of the US layout.
    {"AltMinus", "\x1b-", scan(130)},        {"AltEquals", "\x1b=", scan(131)},
    {"AltCloseBracket", "\x1b]", scan(27)},  {"AltSemicolon", "\x1b;", scan(39)},
    {"AltQuote", "\x1b'", scan(40)},         {"AltBackquote", "\x1b`", scan(41)},
    {"AltBackslash", "\x1b\\", scan(43)},    {"AltComma", "\x1b,", scan(51)},
    {"AltPeriod", "\x1b.", scan(52)},        {"AltSlash", "\x1b/", scan(53)},
    {"AltEnter", "\x1b\r", scan(28)},        {"AltBackspace", "\x1b\x7f", scan(14)},
    {"AltCtrlH", "\x1b\b", scan(14)},        {"AltSpace", "\x1b ", {' '}},
    // ESC ESC and a key: the ESC key, then Alt with the key.
    {"EscThenAltA", "\x1b\x1b" "a", {27, 0, 30}},
    // Control bytes: Backspace (7Fh) is 8, the 0 byte is 0 then 3, the
    // rest pass as they are.
    {"Backspace", "\x7f", {8}},              {"CtrlH", "\b", {8}},
    {"CtrlSpace", std::string(1, '\0'), {0, 3}},
    {"Enter", "\r", {13}},                   {"Tab", "\t", {9}},
    {"CtrlC", "\x03", {3}},                  {"CtrlZ", "\x1a", {26}},
    {"CtrlBackslash", "\x1c", {28}},         {"Printable", "a<,.>Z~", {'a', '<', ',', '.', '>', 'Z', '~'}},
    // Several keys in one read, as a burst of type-ahead arrives.
    {"Burst", std::string("x\x1b[A\x1bOP.\x1b[1;5D\x00", 15), {'x', 0, 72, 0, 59, '.', 0, 115, 0, 3}},
};

// UTF-8: one key a character, the code page 437 character where there is
// one, otherwise the placeholder; malformed input gives a placeholder per
// broken character, never the raw bytes.
const Case kUtf8[] = {
    {"CCedilla", "\xc3\x87", {128}},         {"UUmlaut", "\xc3\xbc", {129}},
    {"EAcute", "\xc3\xa9", {130}},           {"NTilde", "\xc3\xb1", {164}},
    {"OneHalf", "\xc2\xbd", {171}},          {"Peseta", "\xe2\x82\xa7", {158}},
    {"FHook", "\xc6\x92", {159}},            {"LightShade", "\xe2\x96\x91", {176}},
    {"DoubleHorizontal", "\xe2\x95\x90", {205}}, {"Alpha", "\xce\xb1", {224}},
    {"SharpS", "\xc3\x9f", {225}},           {"BlackSquare", "\xe2\x96\xa0", {254}},
    {"NoBreakSpace", "\xc2\xa0", {255}},     {"TwoInARow", "\xc3\xa9\xc3\xa9", {130, 130}},
    {"Euro", "\xe2\x82\xac", {kPlaceholder}},
    {"Emoji", "\xf0\x9f\x98\x80", {kPlaceholder}},
    {"Cjk", "\xe4\xb8\xad", {kPlaceholder}},
    // The PC shows a smiley for 01h and a note for 0Dh; typing them must
    // not give those control codes.
    {"SmileyIsNoControl", "\xe2\x98\xba", {kPlaceholder}},
    {"NoteIsNoEnter", "\xe2\x99\xaa", {kPlaceholder}},
    {"StrayContinuation", "\x80", {kPlaceholder}},
    {"RunOfContinuations", "\x80\xbf\x80\x80", {kPlaceholder}},
    {"StrayThenAscii", "\x80\x80" "a", {kPlaceholder, 'a'}},
    {"ContinuationsAfterCharacter", "\xc3\xa9\x80\x80", {130, kPlaceholder}},
    {"OverlongTwoBytes", "\xc0\xaf", {kPlaceholder}},
    {"OverlongThreeBytes", "\xe0\x80\x80", {kPlaceholder}},
    {"Surrogate", "\xed\xa0\x80", {kPlaceholder}},
    {"BeyondUnicode", "\xf4\x90\x80\x80", {kPlaceholder}},
    {"InvalidLeadF5", "\xf5\x80", {kPlaceholder}},
    {"InvalidLeadFF", "\xff", {kPlaceholder}},
    {"TwoInvalidLeads", "\xfe\xfe", {kPlaceholder, kPlaceholder}},
    {"CutByAscii", "\xe2\x82" "A", {kPlaceholder, 'A'}},
    {"CutByAnotherLead", "\xc3\xc3\xa9", {kPlaceholder, 130}},
    {"CutByEscapeSequence", "\xe2\x1b[A", {kPlaceholder, 0, 72}},
    {"CutByZeroByte", "\xc3" + std::string(1, '\0'), {kPlaceholder, 0, 3}},
    // Alt with a character beyond ASCII has no PC key: consumed whole.
    {"AltEAcute", "\x1b\xc3\xa9", {}},
    {"AltMalformed", "\x1b\x80\x80", {}},
};

// Sequences no key sends (or that the PC has no key for) are consumed whole
// and give nothing.
const Case kUnknownSequences[] = {
    {"CsiUnknownNumber", "\x1b[99~", {}},
    {"CsiUnknownFinal", "\x1b[1;5X", {}},
    {"CsiThreeParameters", "\x1b[1;5;7A", {}},
    {"CsiModifyOtherKeys", "\x1b[27;5;9~", {}},
    {"CsiFixterms", "\x1b[97;5u", {}},
    {"CsiPrivateMarker", "\x1b[?1u", {}},
    {"CsiSgrMouse", "\x1b[<0;12;5M", {}},
    {"CsiBracketedPaste", "\x1b[200~", {}},
    {"CsiFocusIn", "\x1b[I", {}},
    {"CsiIntermediate", "\x1b[2 q", {}},
    {"CsiSubParameter", "\x1b[1:2A", {}},
    {"CsiLetterWithCount", "\x1b[5A", {}},
    {"CsiTooManyParameters", "\x1b[1;2;3;4;5;6~", {}},
    {"CsiHugeNumber", "\x1b[99999999999999999999~", {}},
    {"CsiLongParameterRun", "\x1b[" + std::string(1000, '1') + "~", {}},
    {"CsiRxvtSuffixWithModifier", "\x1b[2;5$", {}},
    {"Ss3Unknown", "\x1bOz", {}},
    {"Ss3Tilde", "\x1bO~", {}},
    {"LinuxUnknown", "\x1b[[Z", {}},
    {"AltCtrlA", "\x1b\x01", {}},
    {"AltCtrlSpace", "\x1b" + std::string(1, '\0'), {}},
    // A sequence cut short by a control or non-ASCII byte is dropped; that
    // byte is a key of its own.
    {"CsiCutByEnter", "\x1b[1;\r", {13}},
    {"CsiCutByCharacter", "\x1b[1\xc3\xa9", {130}},
    {"Ss3CutByEscapeSequence", "\x1bO5\x1b[B", {0, 80}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(KeySequences, CompleteInput,
                         testing::Combine(testing::ValuesIn(kKeySequences),
                                          testing::Values(Arrival::kOneRead, Arrival::kByteByByte)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Utf8, CompleteInput,
                         testing::Combine(testing::ValuesIn(kUtf8),
                                          testing::Values(Arrival::kOneRead, Arrival::kByteByByte)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(UnknownSequences, CompleteInput,
                         testing::Combine(testing::ValuesIn(kUnknownSequences),
                                          testing::Values(Arrival::kOneRead, Arrival::kByteByByte)),
                         case_name);

// ---- Time ------------------------------------------------------------------

// A step of a timed script: bytes that arrive at a time, or the console
// noticing the time when nothing arrived.
struct Event {
    uint64_t at_ms;
    std::string bytes;  // empty: only the time passes
};

struct TimedCase {
    const char* name;
    std::vector<Event> events;
    Keys keys;
};

class TimedInput : public testing::TestWithParam<TimedCase> {};

TEST_P(TimedInput, SettlesByTheEscapeWait) {
    KeyDecoder decoder;
    for (const Event& event : GetParam().events) {
        if (event.bytes.empty()) {
            decoder.timeout(event.at_ms);
        } else {
            feed(decoder, event.bytes, event.at_ms);
        }
    }
    EXPECT_EQ(pop_all(decoder), GetParam().keys);
}

// clang-format off
const TimedCase kTimedCases[] = {
    {"LoneEscAfterTheWait", {{0, "\x1b"}, {50, ""}}, {27}},
    {"LoneEscNotBeforeTheWait", {{0, "\x1b"}, {49, ""}}, {}},
    {"EscLetterWithinTheWaitIsAlt", {{0, "\x1b"}, {49, "a"}}, scan(30)},
    {"EscLetterAfterTheWaitIsTwoKeys", {{0, "\x1b"}, {50, "a"}}, {27, 'a'}},
    {"EscSettledThenLetter", {{0, "\x1b"}, {60, ""}, {70, "a"}}, {27, 'a'}},
    {"EscThenCharacterAfterTheWait", {{0, "\x1b"}, {80, "\xc3\xa9"}}, {27, 130}},
    {"TwoEscs", {{0, "\x1b\x1b"}, {50, ""}}, {27, 27}},
    {"ThreeEscs", {{0, "\x1b\x1b\x1b"}, {50, ""}}, {27, 27, 27}},
    {"EscBracketIsAltBracket", {{0, "\x1b["}, {50, ""}}, scan(26)},
    {"EscOIsAltO", {{0, "\x1bO"}, {50, ""}}, scan(24)},
    {"EscEscBracket", {{0, "\x1b\x1b["}, {50, ""}}, {27, 0, 26}},
    {"EscOCutByEnter", {{0, "\x1bO\r"}}, {0, 24, 13}},
    // The wait runs from the latest byte of the sequence.
    {"WaitRunsFromTheLatestByte", {{0, "\x1b"}, {40, "["}, {89, "A"}}, scan(72)},
    {"SequenceTooSlow", {{0, "\x1b"}, {40, "["}, {90, "A"}}, {0, 26, 'A'}},
    {"UnfinishedSequenceIsDropped", {{0, "\x1b[1;"}, {50, ""}, {60, "a"}}, {'a'}},
    {"UnfinishedLinuxFunctionKey", {{0, "\x1b[["}, {50, ""}}, {}},
    {"UnfinishedCharacter", {{0, "\xe2\x82"}, {50, ""}}, {kPlaceholder}},
    {"CharacterTooSlow", {{0, "\xc3"}, {50, "\xa9"}}, {kPlaceholder, kPlaceholder}},
    {"GarbageRunEndsWithTheWait", {{0, "\x80\x80"}, {100, "\x80"}}, {kPlaceholder, kPlaceholder}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(EscapeWait, TimedInput, testing::ValuesIn(kTimedCases),
                         [](const testing::TestParamInfo<TimedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(KeyDecoderDeadline, IsFiftyMillisecondsAfterTheLatestByteOfAPartialSequence) {
    KeyDecoder decoder;
    EXPECT_EQ(decoder.deadline(), KeyDecoder::kNoDeadline);
    decoder.feed(0x1b, 100);
    EXPECT_EQ(decoder.deadline(), 150u);
    decoder.feed('[', 120);
    EXPECT_EQ(decoder.deadline(), 170u);
    decoder.feed('A', 130);
    EXPECT_EQ(decoder.deadline(), KeyDecoder::kNoDeadline);
    decoder.feed('a', 140);
    EXPECT_EQ(decoder.deadline(), KeyDecoder::kNoDeadline);
    EXPECT_EQ(pop_all(decoder), (Keys{0, 72, 'a'}));
}

TEST(KeyDecoderDeadline, StaysADeadlineAtTheEndOfTheClock) {
    KeyDecoder decoder;
    decoder.feed(0x1b, KeyDecoder::kNoDeadline - 10);
    EXPECT_LT(decoder.deadline(), KeyDecoder::kNoDeadline);
    decoder.timeout(KeyDecoder::kNoDeadline - 1);
    EXPECT_EQ(pop_all(decoder), Keys{27});
}

// ---- Code page 437 -----------------------------------------------------------

// Each character of the code page's upper half, typed as UTF-8 (glibc's own
// CP437 table gives the bytes), comes back as that character.
TEST(KeyDecoderCp437, EveryUpperHalfCharacterRoundTripsThroughUtf8) {
    iconv_t to_utf8 = iconv_open("UTF-8", "CP437");
    if (to_utf8 == reinterpret_cast<iconv_t>(-1)) {
        GTEST_SKIP() << "glibc has no CP437 converter here";
    }
    for (unsigned character = 0x80; character <= 0xFF; ++character) {
        char in[1] = {static_cast<char>(character)};
        char out[8] = {};
        char* in_at = in;
        char* out_at = out;
        size_t in_left = 1;
        size_t out_left = sizeof out;
        ASSERT_NE(iconv(to_utf8, &in_at, &in_left, &out_at, &out_left), static_cast<size_t>(-1));
        KeyDecoder decoder;
        feed(decoder, std::string(out, out_at), 0);
        EXPECT_EQ(pop_all(decoder), Keys{static_cast<uint8_t>(character)})
            << "character " << character << " as UTF-8 "
            << testing::PrintToString(std::string(out, out_at));
    }
    iconv_close(to_utf8);
}

// ---- The queue -----------------------------------------------------------------

// A flood that outgrows the queue loses keys, never half of one: every 0
// that comes out is followed by its scan code.
TEST(KeyDecoderQueue, AFullQueueDropsWholeKeys) {
    KeyDecoder decoder;
    feed(decoder, std::string(KeyDecoder::kQueueSize, '\0'), 0);  // Ctrl-Space: 0, 3 each
    decoder.feed('x', 0);
    const Keys keys = pop_all(decoder);
    ASSERT_EQ(keys.size(), KeyDecoder::kQueueSize);
    for (size_t i = 0; i < keys.size(); i += 2) {
        EXPECT_EQ(keys[i], 0);
        EXPECT_EQ(keys[i + 1], 3);
    }
    decoder.feed('y', 1);
    EXPECT_EQ(pop_all(decoder), Keys{'y'});
}

TEST(KeyDecoderQueue, ClearForgetsQueuedKeysAndAPartialSequence) {
    KeyDecoder decoder;
    feed(decoder, "ab\x1b[1;", 0);
    decoder.clear();
    EXPECT_TRUE(decoder.empty());
    EXPECT_EQ(decoder.deadline(), KeyDecoder::kNoDeadline);
    decoder.feed('A', 1);
    EXPECT_EQ(pop_all(decoder), Keys{'A'});
}

}  // namespace
