// The ring that carries port writes to the audio callback.
#include <gtest/gtest.h>

#include <thread>

#include "platform/speaker/spsc_ring.h"

namespace {

TEST(SpscRing, RefusesWhenFullAndGivesBackInOrderAcrossTheWrap) {
    speaker::SpscRing<int, 4> ring;
    int value = 0;
    EXPECT_FALSE(ring.pop(&value));
    for (int round = 0; round < 3; ++round) {  // the indices wrap past the slots
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(ring.push(round * 10 + i));
        }
        EXPECT_FALSE(ring.push(99));  // full: nothing is overwritten
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(ring.pop(&value));
            EXPECT_EQ(value, round * 10 + i);
        }
        EXPECT_TRUE(ring.empty());
    }
}

// The socket side and the audio thread at full speed: every value arrives,
// once, in order, however the two threads interleave.
TEST(SpscRing, CarriesEveryValueInOrderBetweenTwoThreads) {
    constexpr uint32_t kCount = 1000000;
    speaker::SpscRing<uint32_t, 64> ring;
    std::thread producer([&] {
        for (uint32_t i = 0; i < kCount;) {
            if (ring.push(i)) {
                ++i;
            }
        }
    });
    uint32_t expected = 0;
    uint32_t wrong = 0;
    while (expected < kCount) {
        uint32_t value;
        if (ring.pop(&value)) {
            wrong += value != expected ? 1 : 0;
            ++expected;
        }
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(ring.empty());
}

}  // namespace
