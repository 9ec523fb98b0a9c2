// Shared by the plain tests that replay a fuzz entry point.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Feeds the entry point each file named on the command line: a corpus, or a
// crash to reproduce.
inline void replay_files(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

// Feeds the entry point `runs` inputs that `make(random, input)` builds from
// a fixed seed, so that every build replays the same ones, and says so.
template <typename Make>
int replay_generated(int runs, const char* what, Make make) {
    std::mt19937 random(20261222);
    std::vector<uint8_t> input;
    for (int run = 0; run < runs; ++run) {
        input.clear();
        make(random, input);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    printf("%d %s decoded within the contract\n", runs, what);
    return 0;
}
