// The key decoder's fuzz entry point as a plain test: replays any files
// given on the command line (a corpus, or a crash to reproduce), then a
// fixed set of pseudo-random inputs drawn from the bytes that matter to the
// decoder. The entry point aborts when the decoder breaks its contract.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <vector>

#include "tests/tools/fuzz_replay.h"

namespace {

// ESC and the bytes of sequences, UTF-8 leads and continuations, controls.
constexpr uint8_t kAlphabet[] = {
    0x1b, 0x1b, 0x1b, '[',  '[',  'O',  ';',  '1',  '2',  '5',  '~',  '$',  '^',  '@',  'A',
    'P',  'Z',  'a',  'E',  'M',  'j',  'x',  '?',  '<',  ' ',  0x00, 0x7f, 0x0d, 0x09, 0x1c,
    0xc3, 0xa9, 0xe2, 0x82, 0xf0, 0x9f, 0x80, 0xbf, 0xc0, 0xed, 0xa0, 0xf4, 0x90, 0xff,
};

}  // namespace

int main(int argc, char** argv) {
    replay_files(argc, argv);
    return replay_generated(20000, "inputs", [](std::mt19937& random, std::vector<uint8_t>& input) {
        input.push_back(static_cast<uint8_t>(random()));  // the pace
        const size_t length = random() % 48;
        for (size_t i = 0; i < length; ++i) {
            input.push_back(random() % 4 == 0 ? static_cast<uint8_t>(random())
                                              : kAlphabet[random() % sizeof kAlphabet]);
        }
    });
}
