/*
 * Turns messages into bytes and a byte stream back into messages, holding each side to the order
 * and ranges of the protocol. Encoding and decoding share message_size for lengths, and the field
 * offsets in encode and finish must match. On the way in, feed judges the version and type bytes
 * as they arrive, gathers the payload, and passes a whole message to finish, which checks the
 * fields. A Decoder remembers the greeting, a busy answer and any error, so each connection and
 * direction needs its own.
 */
#include "platform/speaker/protocol.h"

#include "platform/pc_speaker/speaker_model.h"

namespace speaker {

namespace {

// Low byte first, whatever the machine's own order: port 0061h goes out as 61 00.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t* p) {
    // Each byte is widened before its shift: as a plain int, a top byte of 80h or more shifted by
    // 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool sent_by(MessageType type, From from) {
    // The type's top bit tells the sender: 81h comes from the service, 02h from a client.
    const bool from_service = (static_cast<uint8_t>(type) & 0x80) != 0;
    return from_service == (from == From::kService);
}

// The first message each side sends: hello from a client; welcome, or busy
// when there is no room, from the service.
bool is_greeting(MessageType type, From from) {
    if (from == From::kClient) {
        return type == MessageType::kHello;
    }
    return type == MessageType::kWelcome || type == MessageType::kBusy;
}

}  // namespace

// The lengths include the two header bytes; state, the longest, is 2 + 1 + 4 + 1 + 4 + 1 = 13. A
// new type must fit in kMaxMessageSize, which bounds the decoder's buffer.
size_t message_size(MessageType type) {
    switch (type) {
        case MessageType::kStatus:
        case MessageType::kBusy:
            return 2;
        case MessageType::kHello:
            return 3;
        case MessageType::kOut:
            return 5;
        case MessageType::kIn:
            return 4;
        case MessageType::kWelcome:
            return 6;
        case MessageType::kValue:
            return 3;
        case MessageType::kState:
            return 13;
    }
    // Reached by a received byte that was cast to the enum but names no type; feed takes the 0 as
    // its sign to refuse it.
    return 0;
}

size_t encode(const Message& m, uint8_t* b) {
    b[0] = kProtocolVersion;
    b[1] = static_cast<uint8_t>(m.type);
    switch (m.type) {
        case MessageType::kStatus:
        case MessageType::kBusy:
            break;
        case MessageType::kHello:
            b[2] = m.holds ? 1 : 0;
            break;
        case MessageType::kOut:
            put16(b + 2, m.port);
            b[4] = m.value;
            break;
        case MessageType::kIn:
            put16(b + 2, m.port);
            break;
        case MessageType::kWelcome:
            put32(b + 2, m.pid);
            break;
        case MessageType::kValue:
            b[2] = m.value;
            break;
        case MessageType::kState:
            b[2] = m.sounding ? 1 : 0;
            put32(b + 3, m.divisor);
            b[7] = m.port61;
            put32(b + 8, m.pid);
            b[12] = static_cast<uint8_t>(m.playing);
            break;
    }
    return message_size(m.type);
}

const char* describe(DecodeError error) {
    switch (error) {
        case DecodeError::kNone:
            return "no error";
        case DecodeError::kVersion:
            return "a protocol version this program does not speak";
        case DecodeError::kType:
            return "a message type that does not exist";
        case DecodeError::kNoHello:
            return "a first message that is not the greeting";
        case DecodeError::kSecondHello:
            return "a second greeting";
        case DecodeError::kPort:
            return "a port access the speaker does not have";
        case DecodeError::kField:
            return "a field out of its range";
    }
    return "an unknown error";
}

Decoder::Result Decoder::fail(DecodeError error) {
    error_ = error;
    // Dropping the held bytes makes partial() false, so a refused message is not also taken for
    // one cut short. The error stays set, and feed then refuses every later byte.
    held_ = 0;
    return Result::kError;
}

// For an out of 3 to port 61h the bytes are 02 02 61 00 03: the second sets need_ to 5, the first
// four give kMore, and the fifth gives the message.
Decoder::Result Decoder::feed(uint8_t byte, Message* message) {
    if (error_ != DecodeError::kNone) {
        return Result::kError;
    }
    // The header is judged as soon as it arrives, so that a peer speaking
    // nonsense is cut off at its first bad byte.
    if (held_ == 0 && byte != kProtocolVersion) {
        return fail(DecodeError::kVersion);
    }
    if (held_ == 1) {
        const auto type = static_cast<MessageType>(byte);
        const size_t size = message_size(type);
        if (size == 0 || !sent_by(type, from_)) {
            return fail(DecodeError::kType);
        }
        const bool greeting = is_greeting(type, from_);
        if (!greeted_ && !greeting) {
            return fail(DecodeError::kNoHello);
        }
        // Busy is the service's last word: nothing may follow it.
        if (greeted_ && (greeting || busy_)) {
            return fail(DecodeError::kSecondHello);
        }
        // Set only for a known type, so need_ is at most 13 and the store below stays inside
        // bytes_.
        need_ = static_cast<uint8_t>(size);
    }
    bytes_[held_++] = byte;
    // need_ is still 0 at a stream's first byte, so without the test against 2 that lone version
    // byte would pass for a whole message.
    if (held_ < 2 || held_ < need_) {
        return Result::kMore;
    }
    return finish(message);
}

Decoder::Result Decoder::finish(Message* m) {
    const uint8_t* b = bytes_;
    *m = Message{};
    m->type = static_cast<MessageType>(b[1]);
    // Cleared before the fields are judged, so the next byte starts a new header. bytes_ keeps its
    // contents, which b still reads below.
    held_ = 0;
    switch (m->type) {
        case MessageType::kStatus:
            break;
        case MessageType::kBusy:
            // From here on feed refuses the next type byte, whatever the type, with kSecondHello.
            busy_ = true;
            break;
        case MessageType::kHello:
            m->holds = b[2] != 0;
            if (b[2] > 1) {
                return fail(DecodeError::kField);
            }
            break;
        case MessageType::kOut:
            m->port = get16(b + 2);
            m->value = b[4];
            // The speaker model decides, so an access it would not take ends the stream here. *m
            // is already filled in by then: callers may use it only on kMessage.
            if (!pc_speaker::SpeakerModel::accepts_out(m->port, m->value)) {
                return fail(DecodeError::kPort);
            }
            break;
        case MessageType::kIn:
            m->port = get16(b + 2);
            if (!pc_speaker::SpeakerModel::accepts_in(m->port)) {
                return fail(DecodeError::kPort);
            }
            break;
        case MessageType::kWelcome:
            m->pid = get32(b + 2);
            break;
        case MessageType::kValue:
            m->value = b[2];
            break;
        case MessageType::kState:
            m->sounding = b[2] != 0;
            m->divisor = get32(b + 3);
            m->port61 = b[7];
            m->pid = get32(b + 8);
            m->playing = static_cast<Playing>(b[12]);
            // The raw bytes are tested, since the conversion to bool hides a flag of 2. A divisor
            // of 65536 passes and 65537 fails; playing may be 0 to 2.
            if (b[2] > 1 || m->divisor > 65536 ||
                b[12] > static_cast<uint8_t>(Playing::kPcSpeaker)) {
                return fail(DecodeError::kField);
            }
            break;
    }
    // Set only once a message has passed its checks. The first to get this far is a greeting,
    // since feed turns away other types until then.
    greeted_ = true;
    return Result::kMessage;
}

}  // namespace speaker
