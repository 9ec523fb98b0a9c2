// libFuzzer target for the terminal key decoder: any bytes, at any pace.
//
// The first input byte sets the pace, the milliseconds between two bytes
// (0-63); the rest is what the terminal sent. Besides running clean under
// ASan and UBSan, the decoder must keep its contract:
// - a 0 key always has its scan code right behind it (never a lone 0);
// - a byte gives at most a few keys, and a partial sequence always has a
//   deadline, after which nothing is left waiting;
// - as long as every byte comes within the ESC wait of the one before, the
//   pace changes nothing: the keys are those of the whole input at once.
#include "platform/posix/key_decoder.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

namespace {

using posix::KeyDecoder;

void require(bool condition) {
    if (!condition) {
        abort();
    }
}

// Takes every key the decoder has, checking that no 0 comes alone.
void drain(KeyDecoder& decoder, std::vector<uint8_t>& keys) {
    uint8_t key;
    while (decoder.pop(key)) {
        keys.push_back(key);
        if (key == 0) {
            uint8_t scan = 0;
            require(decoder.pop(scan));
            require(scan != 0);
            keys.push_back(scan);
        }
    }
}

std::vector<uint8_t> decode(const uint8_t* data, size_t size, uint64_t pace_ms) {
    KeyDecoder decoder;
    std::vector<uint8_t> keys;
    uint64_t now = 1000;
    for (size_t i = 0; i < size; ++i) {
        const size_t before = keys.size();
        decoder.feed(data[i], now);
        drain(decoder, keys);
        // A byte settles at most ESC ESC [ (three keys) and adds two.
        require(keys.size() - before <= 5);
        const uint64_t deadline = decoder.deadline();
        require(deadline == KeyDecoder::kNoDeadline || deadline == now + KeyDecoder::kEscapeWaitMs);
        now += pace_ms;
    }
    const uint64_t deadline = decoder.deadline();
    if (deadline != KeyDecoder::kNoDeadline) {
        decoder.timeout(deadline - 1);
        require(decoder.deadline() == deadline);
        decoder.timeout(deadline);
        drain(decoder, keys);
    }
    require(decoder.deadline() == KeyDecoder::kNoDeadline);
    require(decoder.empty());
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint64_t pace_ms = data[0] % 64;
    const std::vector<uint8_t> keys = decode(data + 1, size - 1, pace_ms);
    if (pace_ms < KeyDecoder::kEscapeWaitMs) {
        require(keys == decode(data + 1, size - 1, 0));
    }
    return 0;
}
