// The messages between tonwick and the speaker service.
//
// Each run of tonwick reaches the timer and the speaker through port
// accesses, and each access travels to the service as one message over a
// Unix stream socket. Every message starts with the protocol version and its
// type, and each type has one exact length:
//
//   byte 0   version (kProtocolVersion)
//   byte 1   type
//   byte 2.. payload, little-endian, of the type's length
//
//   from the client                          from the service
//   01 hello holds:1    (3 bytes)            81 welcome  pid:4          (6 bytes)
//                                            85 busy                    (2 bytes)
//   02 out  port:2 value:1  (5 bytes)
//   03 in   port:2          (4 bytes)        83 value    value:1        (3 bytes)
//   04 status           (2 bytes)            84 state    sounding:1 divisor:4
//                                                        port61:1 pid:4
//                                                        playing:1      (13 bytes)
//
// A client starts with hello; the service answers welcome, or busy when it
// has no room for another client and closes the connection. A client that
// holds the service (a program at the keys, holds = 1) keeps a silent service
// alive while it is connected; a command that only looks or silences
// (holds = 0) does not. "out" has no answer; "in" and "status" are answered
// in order. "playing" says what plays the tone (see Playing). Only the accesses the
// speaker model knows pass (ports 42h, 43h with a control word for counter
// 2, and 61h): a client that sends anything else is cut off, and the speaker
// is left as it was.
//
// The decoder is pure: bytes in, one message or an error out. It holds at
// most one message's bytes, whatever a peer sends.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace speaker {

constexpr uint8_t kProtocolVersion = 2;

enum class MessageType : uint8_t {
    kHello = 0x01,
    kOut = 0x02,
    kIn = 0x03,
    kStatus = 0x04,
    kWelcome = 0x81,
    kValue = 0x83,
    kState = 0x84,
    kBusy = 0x85,
};

// What plays the speaker's sound, as the state message reports it.
enum class Playing : uint8_t {
    kNothing = 0,    // no device plays it now: the service is trying to get one back
    kSoundCard = 1,  // the sound card, through the sound server or the audio driver
    kPcSpeaker = 2,  // the machine's own PC speaker
};

// One message of either direction; each type uses only its own fields.
struct Message {
    MessageType type = MessageType::kHello;
    uint16_t port = 0;                    // out, in
    uint8_t value = 0;                    // out, value
    uint32_t pid = 0;                     // welcome, state: the service's process
    bool sounding = false;                // state
    uint32_t divisor = 0;                 // state: 0 before any count, else 1 to 65536
    uint8_t port61 = 0;                   // state: port 61h as a read gives it
    bool holds = false;                   // hello: the client keeps a silent service alive
    Playing playing = Playing::kNothing;  // state
};

constexpr size_t kMaxMessageSize = 13;

// The whole length of a message of `type`, or 0 for a type that does not exist.
size_t message_size(MessageType type);

// Writes `message` into `buffer` (at least kMaxMessageSize bytes) and
// returns its length.
size_t encode(const Message& message, uint8_t* buffer);

// Which side's messages a decoder reads.
enum class From : uint8_t { kClient, kService };

enum class DecodeError : uint8_t {
    kNone,
    kVersion,      // a version this service does not speak
    kType,         // a type that does not exist, or comes from the other side
    kNoHello,      // the first message was not the greeting (hello; welcome or busy)
    kSecondHello,  // a second greeting, or anything after busy
    kPort,         // a port access the speaker model does not know
    kField,        // a field outside its range (a flag that is not 0 or 1, a divisor past 65536,
                   // an output that does not exist)
};

const char* describe(DecodeError error);

class Decoder {
  public:
    enum class Result : uint8_t { kMore, kMessage, kError };

    explicit Decoder(From from) : from_(from) {}

    // Takes the next byte of the stream. kMessage: `*message` holds a whole
    // message. kError: the stream is bad from here on, error() tells why,
    // and every later byte gives kError again.
    Result feed(uint8_t byte, Message* message);

    DecodeError error() const { return error_; }

    // Part of a message is held: the stream ended in the middle of one.
    bool partial() const { return held_ > 0; }

  private:
    Result fail(DecodeError error);
    Result finish(Message* message);

    From from_;
    DecodeError error_ = DecodeError::kNone;
    bool greeted_ = false;
    bool busy_ = false;
    uint8_t held_ = 0;
    uint8_t need_ = 0;
    uint8_t bytes_[kMaxMessageSize] = {};
};

}  // namespace speaker
