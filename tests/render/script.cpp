/*
 * Builds a frame-ordered list of port writes and plays it back two ways: through a synth for
 * samples, or through a bare speaker model for level changes. Start and retune reduce to single
 * writes, whose order within a frame is kept. Both playbacks advance to a write's frame before
 * applying it, so samples and edges can be compared.
 */
#include "tests/render/script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/pc_speaker/speaker_model.h"

namespace render_test {

using namespace pc_speaker;

Script& Script::start(uint64_t frame, uint16_t divisor) {
    out(frame, kPortTimerControl, kCounter2SquareWave);
    retune(frame, divisor);
    return out(frame, kPortSystemControl, kSpeakerBits);
}

// Low byte first: 1194 (0x04AA) goes out as 0xAA, then 0x04.
Script& Script::retune(uint64_t frame, uint16_t divisor) {
    out(frame, kPortCounter2, static_cast<uint8_t>(divisor));
    return out(frame, kPortCounter2, static_cast<uint8_t>(divisor >> 8));
}

Script& Script::out(uint64_t frame, uint16_t port, uint8_t value) {
    // Kept in frame order; writes at one frame keep the order they came in.
    auto at = std::upper_bound(writes_.begin(), writes_.end(), frame,
                               [](uint64_t f, const Write& w) { return f < w.frame; });
    writes_.insert(at, Write{frame, port, value});
    return *this;
}

std::vector<float> Script::render(speaker::Synth& synth, size_t frames, size_t block) const {
    return render(synth, 0, frames, block);
}

std::vector<float> Script::render(speaker::Synth& synth, size_t from, size_t to,
                                  size_t block) const {
    std::vector<float> out(to - from);
    size_t next = 0;
    // Writes before `from` are taken as already applied to the synth; one exactly at `from` is
    // still applied here.
    while (next < writes_.size() && writes_[next].frame < from) {
        ++next;
    }
    for (size_t at = from; at < to;) {
        for (; next < writes_.size() && writes_[next].frame <= at; ++next) {
            synth.out(writes_[next].port, writes_[next].value);
        }
        size_t n = std::min(block, to - at);
        // Pending writes now lie beyond `at`, so the cut leaves at least one frame. With blocks of
        // 256 and a write at 1999, the block at 1792 shrinks to 207.
        if (next < writes_.size()) {
            n = std::min<size_t>(n, writes_[next].frame - at);
        }
        synth.render(out.data() + (at - from), n);
        at += n;
    }
    return out;
}

std::vector<float> Script::render(size_t frames, size_t block) const {
    speaker::Synth synth(kRate);
    return render(synth, frames, block);
}

std::vector<Edge> Script::edges(size_t frames) const {
    SpeakerModel model;
    std::vector<Edge> edges;
    auto run_to = [&](uint64_t frame) {
        // Frames never decrease here, so the unsigned difference cannot wrap.
        model.run(tick_of_frame(frame) - model.now(), [&](uint64_t tick, bool high) {
            edges.push_back({tick, high});
        });
    };
    for (const Write& w : writes_) {
        if (w.frame >= frames) {
            break;
        }
        run_to(w.frame);
        model.out(w.port, w.value);
    }
    run_to(frames);
    return edges;
}

uint64_t tick_of_frame(uint64_t frame) {
    // The product is taken in 128 bits so that large frame numbers do not overflow before the
    // division.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(frame) * kTimerClockHz;
    return static_cast<uint64_t>((scaled + kRate - 1) / kRate);
}

double frame_of_tick(uint64_t tick) {
    return static_cast<double>(tick) * kRate / kTimerClockHz;
}

void expect_no_subnormals(const std::vector<float>& samples) {
    size_t count = 0;
    for (float s : samples) {
        count += std::fpclassify(s) == FP_SUBNORMAL ? 1 : 0;
    }
    EXPECT_EQ(count, 0u) << "subnormal samples";
}

}  // namespace render_test
