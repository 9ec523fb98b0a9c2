// The speaker protocol's decoder on any bytes a peer may send.
//
// The first byte picks the side whose messages are read; the rest is the
// stream. Every message the decoder gives must encode back to exactly the
// bytes it came from, only accesses the speaker model knows may get through,
// and those are then played on a model, as the service would, so that the
// model meets whatever a client can make it do.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/pc_speaker/speaker_model.h"
#include "platform/speaker/protocol.h"

using speaker::Decoder;
using speaker::From;
using speaker::Message;
using speaker::MessageType;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const From from = (data[0] & 1) != 0 ? From::kService : From::kClient;
    Decoder decoder(from);
    pc_speaker::SpeakerModel model;
    size_t start = 1;  // where the message being read began
    for (size_t i = 1; i < size; ++i) {
        Message m;
        const Decoder::Result result = decoder.feed(data[i], &m);
        if (result == Decoder::Result::kMore) {
            continue;
        }
        if (result == Decoder::Result::kError) {
            // Sticky: nothing after a bad byte is taken.
            for (size_t j = i + 1; j < size; ++j) {
                if (decoder.feed(data[j], &m) != Decoder::Result::kError) {
                    abort();
                }
            }
            return 0;
        }
        uint8_t bytes[speaker::kMaxMessageSize];
        const size_t length = speaker::encode(m, bytes);
        if (length != i + 1 - start || memcmp(bytes, data + start, length) != 0) {
            abort();
        }
        start = i + 1;
        if (m.type == MessageType::kOut) {
            if (!pc_speaker::SpeakerModel::accepts_out(m.port, m.value)) {
                abort();
            }
            model.out(m.port, m.value);
            model.run(m.value, [](uint64_t, bool) {});
        } else if (m.type == MessageType::kIn) {
            if (!pc_speaker::SpeakerModel::accepts_in(m.port)) {
                abort();
            }
            model.in(m.port);
        }
    }
    if (decoder.partial() != (start < size)) {
        abort();
    }
    return 0;
}
