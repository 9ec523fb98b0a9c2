// The synth rendered ahead in chunks: whatever the chunk, the requests and
// where the port writes fall, the samples are the synth's own, bit for bit.
#include "platform/speaker/render/render_ahead.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "tests/render/script.h"

namespace {

using namespace pc_speaker;
using render_test::kRate;
using render_test::Script;
using speaker::RenderAhead;
using speaker::Synth;

// Starts, retunes that land mid-chunk and on a chunk's edge, a stop and a
// restart a frame apart, writes a frame apart, and silence that settles.
Script script() {
    Script s;
    s.start(0, 79).retune(1999, 1194).retune(2000, 36).retune(2001, 2712);
    s.stop(7000).start(7001, 79);
    for (uint64_t f = 12000; f < 12400; f += 37) {
        s.out(f, kPortSystemControl, (f / 37) % 2 ? kSpeakerBits : kGate2);
    }
    s.retune(20000, 1193).stop(30000);
    return s;
}

void start_tone(Synth& synth, uint16_t count) {
    synth.out(kPortTimerControl, kCounter2SquareWave);
    synth.out(kPortCounter2, static_cast<uint8_t>(count));
    synth.out(kPortCounter2, static_cast<uint8_t>(count >> 8));
    synth.out(kPortSystemControl, kSpeakerBits);
}

// Requests of `request` frames, cut where a write falls, as an output cuts
// them where writes take effect; the writes go to the settled synth. With
// `now`, every third request is one that must leave at once.
std::vector<float> ahead(const Script& s, size_t frames, size_t chunk, size_t request, bool now) {
    RenderAhead r(chunk, kRate);
    std::vector<float> out(frames);
    const auto& writes = s.writes();
    size_t next = 0;
    size_t requests = 0;
    for (size_t at = 0; at < frames;) {
        for (; next < writes.size() && writes[next].frame <= at; ++next) {
            r.synth().out(writes[next].port, writes[next].value);
        }
        size_t n = std::min(request, frames - at);
        if (next < writes.size()) {
            n = std::min<size_t>(n, writes[next].frame - at);
        }
        if (now && ++requests % 3 == 0) {
            r.render_now(out.data() + at, n, [](const Synth&, size_t) { return size_t{999}; });
        } else {
            r.render(out.data() + at, n);
        }
        at += n;
    }
    return out;
}

TEST(RenderAhead, GivesTheSynthsOwnSamples) {
    const size_t frames = kRate;
    const Script s = script();
    Synth direct(kRate);
    const std::vector<float> reference = s.render(direct, frames, 256);
    struct Case {
        size_t chunk;
        size_t request;
        bool now;
    };
    // Chunks longer and shorter than the requests, one frame at a time,
    // requests that do not divide the chunk, and requests that must leave
    // at once among the others.
    for (Case c : {Case{2000, 256, false}, Case{2000, 480, false}, Case{2048, 4096, false},
                   Case{1, 256, false}, Case{2000, 1, false}, Case{999, 2000, false},
                   Case{4000, 256, true}, Case{4000, 1, true}}) {
        const std::vector<float> got = ahead(s, frames, c.chunk, c.request, c.now);
        size_t first = 0;
        while (first < frames && memcmp(&got[first], &reference[first], sizeof(float)) == 0) {
            ++first;
        }
        EXPECT_EQ(first, frames) << "chunk " << c.chunk << ", requests of " << c.request
                                 << (c.now ? ", some at once" : "") << ": first different frame "
                                 << first;
    }
}

// Copies kept as the pieces pass their frames render on to the samples
// from those frames, whether the frame lies in what a call hands out or in
// what it renders ahead, and whatever the requests.
TEST(RenderAhead, PiecesSeeTheSynthAtTheirFrames) {
    constexpr size_t kEvery = 960;
    constexpr size_t kFrames = 20000;
    Script s;
    s.start(0, 1193);
    Synth direct(kRate);
    const std::vector<float> reference = s.render(direct, 2 * kFrames, 256);
    for (size_t request : {256u, 1000u, 5000u}) {
        RenderAhead r(4000, kRate);
        start_tone(r.synth(), 1193);
        std::vector<std::pair<size_t, Synth>> kept;
        std::vector<float> out(request);
        size_t next = 0;
        for (size_t at = 0; at < kFrames; at += request) {
            r.render(out.data(), request, [&](const Synth& synth, size_t past) {
                const size_t frame = at + past;
                if (frame >= next) {
                    kept.emplace_back(frame, synth);
                    next = frame + kEvery;
                }
                return next - frame;
            });
        }
        ASSERT_GE(kept.size(), kFrames / kEvery) << "requests of " << request;
        for (auto& [frame, synth] : kept) {
            EXPECT_EQ(frame % kEvery, 0u) << "requests of " << request;
            std::vector<float> on(kEvery);
            synth.render(on.data(), on.size());
            EXPECT_EQ(memcmp(on.data(), &reference[frame], on.size() * sizeof(float)), 0)
                << "requests of " << request << ": the copy at frame " << frame;
        }
    }
}

// The model read back through the ports is where the samples handed out
// stand, not where rendering has got to; reading it settles nothing early
// that a later write would miss.
TEST(RenderAhead, PortsReadAtTheSampleHandedOut) {
    Synth direct(kRate);
    RenderAhead r(2000, kRate);
    for (Synth* synth : {&direct, &r.synth()}) {
        start_tone(*synth, 0x1234);
    }
    std::vector<float> a(777), b(777);
    direct.render(a.data(), a.size());
    r.render(b.data(), b.size());
    EXPECT_EQ(r.ahead(), 2000u - 777u);
    for (Synth* synth : {&direct, &r.synth()}) {
        synth->out(kPortTimerControl, kSelectCounter2 | kAccessLatch);
    }
    EXPECT_EQ(r.ahead(), 0u);
    EXPECT_EQ(r.synth().in(kPortCounter2), direct.in(kPortCounter2));
    EXPECT_EQ(r.synth().in(kPortCounter2), direct.in(kPortCounter2));
    EXPECT_EQ(r.synth().in(kPortSystemControl), direct.in(kPortSystemControl));
}

}  // namespace
