// The speaker protocol: what the decoder lets through and what cuts a peer off.
#include "platform/speaker/protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using speaker::DecodeError;
using speaker::Decoder;
using speaker::From;
using speaker::Message;
using speaker::MessageType;
using speaker::Playing;

using Bytes = std::vector<uint8_t>;

// Feeds byte streams to speaker::Decoder and checks the messages that come out, the error and
// whether a message was left unfinished. Most tests go through feed(), which starts a new decoder
// for one side of the connection and gathers the outcome in a Fed; encoded() supplies bytes from
// speaker::encode. A side has to greet before it says anything else, so most streams open with
// kHello for a client or a welcome for the service. Tables cover round trips, exact bytes and bad
// client streams, and single tests cover lasting errors, split messages, state ranges and the
// service's greetings.
const Bytes kHello = {0x02, 0x01, 0x01};

struct Fed {
    // Greetings count too, so a stream of a hello and one write gives two.
    std::vector<Message> messages;
    DecodeError error = DecodeError::kNone;
    // True when the bytes ran out inside a message.
    bool partial = false;
};

// Feeds every byte, as a service reading a peer does, stopping at an error.
Fed feed(From from, const Bytes& bytes) {
    Decoder decoder(from);
    Fed fed;
    for (uint8_t byte : bytes) {
        // A new Message for each byte, so no field of an earlier message can show up in a later
        // one.
        Message m;
        const Decoder::Result result = decoder.feed(byte, &m);
        if (result == Decoder::Result::kMessage) {
            fed.messages.push_back(m);
        } else if (result == Decoder::Result::kError) {
            // Bytes after the failing one are never fed: {0xFF, 0xFF, 0xFF} stops at its first
            // byte.
            fed.error = decoder.error();
            break;
        }
    }
    fed.partial = decoder.partial();
    return fed;
}

// Takes a by value and appends to that copy, so constants such as kHello can be reused. A bare
// brace list can't be an operand, hence Bytes{...} in the tables.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes encoded(const Message& m) {
    uint8_t bytes[speaker::kMaxMessageSize];
    const size_t size = speaker::encode(m, bytes);
    return Bytes(bytes, bytes + size);
}

// Sets the type alone; the caller fills in the fields that this type carries.
Message make(MessageType type) {
    Message m;
    m.type = type;
    return m;
}

// ---- every message survives encoding and decoding ---------------------------

struct RoundTrip {
    const char* name;
    From from;
    Message message;
    // The whole message with its version and type bytes: a write is 2 + 2 for the port + 1 for the
    // value = 5.
    size_t size;
};

Message out(uint16_t port, uint8_t value) {
    Message m = make(MessageType::kOut);
    m.port = port;
    m.value = value;
    return m;
}

std::vector<RoundTrip> round_trips() {
    Message in = make(MessageType::kIn);
    in.port = 0x61;
    Message value = make(MessageType::kValue);
    value.value = 0x23;
    Message state = make(MessageType::kState);
    state.sounding = true;
    // One more than 16 bits can hold, so a divisor cut to two bytes would come back as 0.
    state.divisor = 65536;
    state.port61 = 0x23;
    // Above 2147483647, so a pid that passed through a signed 32-bit field would show.
    state.pid = 4000000000u;
    state.playing = Playing::kPcSpeaker;
    return {
        {"OutCount", From::kClient, out(0x42, 0x4F), 5},
        {"OutControlWord", From::kClient, out(0x43, 0xB6), 5},
        {"OutSystemControl", From::kClient, out(0x61, 0xFF), 5},
        {"In", From::kClient, in, 4},
        {"Status", From::kClient, make(MessageType::kStatus), 2},
        {"Value", From::kService, value, 3},
        {"State", From::kService, state, 13},
    };
}

void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << c.name;
}

class RoundTrips : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTrips, DecodeToWhatWasSent) {
    const RoundTrip& c = GetParam();
    Message greeting = make(c.from == From::kClient ? MessageType::kHello : MessageType::kWelcome);
    greeting.pid = 77;
    const Bytes body = encoded(c.message);
    // The table, the encoder and message_size() must all give the same length.
    ASSERT_EQ(body.size(), c.size);
    ASSERT_EQ(speaker::message_size(c.message.type), c.size);

    // The body goes in twice to show that the decoder starts afresh after a complete message.
    const Fed fed = feed(c.from, encoded(greeting) + body + body);

    EXPECT_EQ(fed.error, DecodeError::kNone);
    EXPECT_FALSE(fed.partial);
    ASSERT_EQ(fed.messages.size(), 3u);
    // Only the welcome carries a pid. A client's hello drops the 77, and the decoded message shows
    // 0.
    EXPECT_EQ(fed.messages[0].pid, c.from == From::kService ? 77u : 0u);
    for (int i = 1; i <= 2; ++i) {
        const Message& m = fed.messages[i];
        EXPECT_EQ(m.type, c.message.type);
        EXPECT_EQ(m.port, c.message.port);
        EXPECT_EQ(m.value, c.message.value);
        EXPECT_EQ(m.pid, c.message.pid);
        EXPECT_EQ(m.sounding, c.message.sounding);
        EXPECT_EQ(m.divisor, c.message.divisor);
        EXPECT_EQ(m.port61, c.message.port61);
        EXPECT_EQ(m.playing, c.message.playing);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RoundTrips, ::testing::ValuesIn(round_trips()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the exact bytes on the wire ----------------------------------------------
// A round trip passes when encoding and decoding are wrong in the same way;
// these bytes are what a peer of another build must see.

struct Wire {
    const char* name;
    From from;
    Message message;
    // Written out by hand, never taken from encode(), so that they can prove it wrong.
    Bytes bytes;
};

std::vector<Wire> wires() {
    Message program = make(MessageType::kHello);
    program.holds = true;
    Message command = make(MessageType::kHello);
    Message welcome = make(MessageType::kWelcome);
    // Four different bytes make the order visible: the lowest goes first, as 78 56 34 12.
    welcome.pid = 0x12345678;
    Message in = make(MessageType::kIn);
    in.port = 0x61;
    Message value = make(MessageType::kValue);
    value.value = 0x23;
    Message state = make(MessageType::kState);
    state.sounding = true;
    state.divisor = 79;
    state.port61 = 0x23;
    state.pid = 0x0A0B0C0D;
    state.playing = Playing::kSoundCard;
    // Copied from state, so the two rows differ only in divisor and output. 65536 is 0x00010000,
    // sent as 00 00 01 00.
    Message nothing_plays = state;
    nothing_plays.divisor = 65536;
    nothing_plays.playing = Playing::kNothing;
    return {
        {"HelloOfAProgram", From::kClient, program, {0x02, 0x01, 0x01}},
        {"HelloOfACommand", From::kClient, command, {0x02, 0x01, 0x00}},
        {"Out", From::kClient, out(0x42, 0x4F), {0x02, 0x02, 0x42, 0x00, 0x4F}},
        {"In", From::kClient, in, {0x02, 0x03, 0x61, 0x00}},
        {"Status", From::kClient, make(MessageType::kStatus), {0x02, 0x04}},
        {"Welcome", From::kService, welcome, {0x02, 0x81, 0x78, 0x56, 0x34, 0x12}},
        {"Busy", From::kService, make(MessageType::kBusy), {0x02, 0x85}},
        {"Value", From::kService, value, {0x02, 0x83, 0x23}},
        {"State",
         From::kService,
         state,
         {0x02, 0x84, 0x01, 79, 0, 0, 0, 0x23, 0x0D, 0x0C, 0x0B, 0x0A, 0x01}},
        {"StateWithNothingPlaying",
         From::kService,
         nothing_plays,
         {0x02, 0x84, 0x01, 0x00, 0x00, 0x01, 0x00, 0x23, 0x0D, 0x0C, 0x0B, 0x0A, 0x00}},
    };
}

void PrintTo(const Wire& c, std::ostream* os) {
    *os << c.name;
}

class Wires : public ::testing::TestWithParam<Wire> {};

TEST_P(Wires, EncodeToTheseBytesAndDecodeFromThem) {
    const Wire& c = GetParam();
    // Encoding is checked alone first; decoding then starts from the table's bytes, so neither can
    // hide a mistake in the other.
    EXPECT_EQ(encoded(c.message), c.bytes);

    // Decoded after the side's greeting, unless it is the greeting.
    const bool greeting = c.message.type == MessageType::kHello ||
                          c.message.type == MessageType::kWelcome ||
                          c.message.type == MessageType::kBusy;
    // A greeting must come first in its stream, so it gets nothing before it. Other messages
    // follow a hello or, from the service, a welcome with pid 0.
    const Bytes before = greeting                  ? Bytes{}
                         : c.from == From::kClient ? kHello
                                                   : Bytes{0x02, 0x81, 0, 0, 0, 0};
    const Fed fed = feed(c.from, before + c.bytes);
    ASSERT_EQ(fed.error, DecodeError::kNone) << speaker::describe(fed.error);
    // Also guards back() below, which is undefined on an empty vector.
    ASSERT_EQ(fed.messages.size(), greeting ? 1u : 2u);
    const Message& m = fed.messages.back();
    EXPECT_EQ(m.type, c.message.type);
    EXPECT_EQ(m.holds, c.message.holds);
    EXPECT_EQ(m.port, c.message.port);
    EXPECT_EQ(m.value, c.message.value);
    EXPECT_EQ(m.pid, c.message.pid);
    EXPECT_EQ(m.sounding, c.message.sounding);
    EXPECT_EQ(m.divisor, c.message.divisor);
    EXPECT_EQ(m.port61, c.message.port61);
    EXPECT_EQ(m.playing, c.message.playing);
}

INSTANTIATE_TEST_SUITE_P(Table, Wires, ::testing::ValuesIn(wires()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what cuts a client off -----------------------------------------------

struct BadStream {
    const char* name;
    Bytes bytes;
    // The hello is one of them, so rows that break right after it say 1. LongOut says 2, because
    // its write is complete before the extra byte.
    size_t messages_before;  // the good messages decoded before the error
    DecodeError error;
};

// Rows with a bad field are otherwise well formed, so only that field can cause the error. Port
// 161h, for example, is sent as 0x61, 0x01: its low byte alone would pass for port 61h, so both
// bytes have to be compared.
std::vector<BadStream> bad_streams() {
    return {
        {"OtherVersion", {0x01, 0x01}, 0, DecodeError::kVersion},
        {"GarbageFirstByte", {0xFF, 0xFF, 0xFF}, 0, DecodeError::kVersion},
        {"VersionZeroLater", kHello + Bytes{0x00, 0x02, 0x61, 0x00, 0x03}, 1,
         DecodeError::kVersion},
        {"TypeThatDoesNotExist", kHello + Bytes{0x02, 0x05}, 1, DecodeError::kType},
        {"TypeZero", kHello + Bytes{0x02, 0x00}, 1, DecodeError::kType},
        {"ServiceMessageFromClient", kHello + Bytes{0x02, 0x83, 0x00}, 1, DecodeError::kType},
        {"OutBeforeHello", {0x02, 0x02, 0x61, 0x00, 0x03}, 0, DecodeError::kNoHello},
        {"StatusBeforeHello", {0x02, 0x04}, 0, DecodeError::kNoHello},
        {"SecondHello", kHello + kHello, 1, DecodeError::kSecondHello},
        {"HelloWithAFlagOfTwo", {0x02, 0x01, 0x02}, 0, DecodeError::kField},
        {"BusyFromClient", kHello + Bytes{0x02, 0x85}, 1, DecodeError::kType},
        // Ports and values the speaker model does not have.
        {"OutToPort40h", kHello + Bytes{0x02, 0x02, 0x40, 0x00, 0x00}, 1, DecodeError::kPort},
        {"OutToPort161h", kHello + Bytes{0x02, 0x02, 0x61, 0x01, 0x03}, 1, DecodeError::kPort},
        {"ControlWordForCounter0", kHello + Bytes{0x02, 0x02, 0x43, 0x00, 0x36}, 1,
         DecodeError::kPort},
        {"ControlWordMode2", kHello + Bytes{0x02, 0x02, 0x43, 0x00, 0xB4}, 1, DecodeError::kPort},
        {"ControlWordBcd", kHello + Bytes{0x02, 0x02, 0x43, 0x00, 0xB7}, 1, DecodeError::kPort},
        {"ReadBack8254", kHello + Bytes{0x02, 0x02, 0x43, 0x00, 0xE8}, 1, DecodeError::kPort},
        {"InFromControlPort", kHello + Bytes{0x02, 0x03, 0x43, 0x00}, 1, DecodeError::kPort},
        {"InFromPort60h", kHello + Bytes{0x02, 0x03, 0x60, 0x00}, 1, DecodeError::kPort},
        // A good write, then one byte too many: the extra byte starts a
        // message with a bad version.
        {"LongOut", kHello + Bytes{0x02, 0x02, 0x61, 0x00, 0x03, 0x00}, 2, DecodeError::kVersion},
    };
}

void PrintTo(const BadStream& c, std::ostream* os) {
    *os << c.name;
}

class BadStreams : public ::testing::TestWithParam<BadStream> {};

TEST_P(BadStreams, EndInTheirError) {
    const BadStream& c = GetParam();
    const Fed fed = feed(From::kClient, c.bytes);
    EXPECT_EQ(fed.messages.size(), c.messages_before);
    EXPECT_EQ(fed.error, c.error) << speaker::describe(fed.error);
}

INSTANTIATE_TEST_SUITE_P(Table, BadStreams, ::testing::ValuesIn(bad_streams()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decoder, StaysInErrorOnceThePeerSentNonsense) {
    // Uses the decoder directly because feed() stops at the first error and could not show what
    // happens afterwards.
    Decoder decoder(From::kClient);
    Message m;
    ASSERT_EQ(decoder.feed(0x07, &m), Decoder::Result::kError);
    // A valid hello and a valid write, which a decoder that recovered would accept.
    for (uint8_t byte : kHello + encoded(out(0x61, 0x03))) {
        EXPECT_EQ(decoder.feed(byte, &m), Decoder::Result::kError);
    }
    // The first error is kept, whatever is fed later.
    EXPECT_EQ(decoder.error(), DecodeError::kVersion);
}

TEST(Decoder, HoldsHalfAMessageUntilItsLastByte) {
    const Bytes whole = kHello + encoded(out(0x42, 0x4F));
    // The 3-byte hello is whole, but the 5-byte write loses its last two bytes and ends after the
    // low byte of its port.
    const Fed half = feed(From::kClient, Bytes(whole.begin(), whole.end() - 2));
    EXPECT_EQ(half.messages.size(), 1u);
    EXPECT_TRUE(half.partial);
    EXPECT_EQ(half.error, DecodeError::kNone);

    const Fed all = feed(From::kClient, whole);
    EXPECT_FALSE(all.partial);
    ASSERT_EQ(all.messages.size(), 2u);
    EXPECT_EQ(all.messages[1].value, 0x4F);
}

// Every access the tone generator makes, and the latch command, gets through.
TEST(Decoder, PassesEveryAccessOfSetToneAndStopTone) {
    const Bytes stream = kHello + encoded(out(0x43, 0xB6)) + encoded(out(0x43, 0xBE)) +
                         encoded(out(0x43, 0x80)) + encoded(out(0x42, 0x00)) +
                         encoded(out(0x61, 0x00)) + encoded(out(0x61, 0xFF)) +
                         Bytes{0x02, 0x03, 0x61, 0x00} + Bytes{0x02, 0x03, 0x42, 0x00};
    const Fed fed = feed(From::kClient, stream);
    EXPECT_EQ(fed.error, DecodeError::kNone);
    // The hello, six writes and two reads.
    EXPECT_EQ(fed.messages.size(), 9u);
}

// What the client reads from its service is held to the same exactness.
TEST(Decoder, RefusesAStateOutOfRange) {
    const Bytes welcome = {0x02, 0x81, 0, 0, 0, 0};
    // A state has its flag in the third byte, the divisor in the next four and the output in the
    // last. Each of these three streams spoils one of them and keeps the rest in range.
    const Bytes flag_two = {0x02, 0x84, 2, 79, 0, 0, 0, 0x03, 1, 0, 0, 0, 1};
    // 01 00 01 00 is 65537, one above the largest divisor.
    const Bytes divisor_too_big = {0x02, 0x84, 1, 0x01, 0x00, 0x01, 0x00, 0x03, 1, 0, 0, 0, 1};
    const Bytes no_such_output = {0x02, 0x84, 1, 79, 0, 0, 0, 0x03, 1, 0, 0, 0, 3};
    EXPECT_EQ(feed(From::kService, welcome + flag_two).error, DecodeError::kField);
    EXPECT_EQ(feed(From::kService, welcome + divisor_too_big).error, DecodeError::kField);
    EXPECT_EQ(feed(From::kService, welcome + no_such_output).error, DecodeError::kField);
}

TEST(Decoder, ServiceSideMustStartWithWelcomeOrBusy) {
    Message value = make(MessageType::kValue);
    EXPECT_EQ(feed(From::kService, encoded(value)).error, DecodeError::kNoHello);
    // A client's greeting is an unknown type from the service. The type is judged before the
    // missing greeting, so this is kType and not kNoHello.
    EXPECT_EQ(feed(From::kService, kHello).error, DecodeError::kType);
    EXPECT_EQ(feed(From::kService, Bytes{0x02, 0x85}).messages.size(), 1u);
}

// Busy is the service's last word: it closes the connection after it.
TEST(Decoder, TakesNothingAfterBusy) {
    const Bytes busy = {0x02, 0x85};
    const Bytes welcome = {0x02, 0x81, 0, 0, 0, 0};
    const Bytes value = {0x02, 0x83, 0x23};
    // Busy takes the place of the greeting and ends the talk, so even a plain value after it is
    // reported as kSecondHello. The same value after a welcome is accepted.
    EXPECT_EQ(feed(From::kService, busy + value).error, DecodeError::kSecondHello);
    EXPECT_EQ(feed(From::kService, busy + welcome).error, DecodeError::kSecondHello);
    // Busy can't follow a welcome either: the service sends one or the other.
    EXPECT_EQ(feed(From::kService, welcome + busy).error, DecodeError::kSecondHello);
}

}  // namespace
