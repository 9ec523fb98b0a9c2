// The speaker protocol's fuzz entry point as a plain test: replays any files
// given on the command line (a corpus, or a crash to reproduce), then a
// fixed set of pseudo-random streams made mostly of whole messages, good and
// bad, so that they reach deep into a conversation. The entry point aborts
// when the decoder breaks its contract.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <vector>

#include "tests/tools/fuzz_replay.h"

namespace {

// Types of both sides and none, ports the model has and a few it has not.
constexpr uint8_t kTypes[] = {0x01, 0x02, 0x02, 0x02, 0x03, 0x04,
                              0x81, 0x83, 0x84, 0x85, 0x00, 0x7F};
constexpr uint8_t kPorts[] = {0x42, 0x43, 0x61, 0x40, 0x60};
constexpr uint8_t kValues[] = {0xB6, 0xBE, 0x80, 0x36, 0xB4, 0x4F, 0x00, 0x03, 0xFF, 0x01};

}  // namespace

int main(int argc, char** argv) {
    replay_files(argc, argv);
    return replay_generated(
        20000, "streams", [](std::mt19937& random, std::vector<uint8_t>& input) {
            input.push_back(static_cast<uint8_t>(random() % 2));  // which side speaks
            input.push_back(0x02);
            input.push_back(input[0] == 0 ? 0x01 : 0x81);  // its greeting, mostly
            if (input[0] == 0) {
                input.push_back(static_cast<uint8_t>(random() % 2));  // holds
            }
            const int messages = static_cast<int>(random() % 12);
            for (int m = 0; m < messages; ++m) {
                input.push_back(random() % 50 == 0 ? static_cast<uint8_t>(random()) : 0x02);
                input.push_back(kTypes[random() % sizeof kTypes]);
                input.push_back(kPorts[random() % sizeof kPorts]);
                input.push_back(random() % 20 == 0 ? 0x01 : 0x00);
                const int rest = static_cast<int>(random() % 9);
                for (int b = 0; b < rest; ++b) {
                    input.push_back(kValues[random() % sizeof kValues]);
                }
            }
            if (random() % 4 == 0) {
                input.resize(1 + random() % input.size());  // cut off in mid-message
            }
        });
}
