// Port writes at given frames, rendered through a Synth in blocks of a
// chosen size, and the speaker's level changes the same writes give on a
// bare timer channel model.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/speaker/render/synth.h"

namespace render_test {

constexpr uint32_t kRate = 48000;

struct Write {
    uint64_t frame;  // applied before this frame is rendered
    uint16_t port;
    uint8_t value;
};

struct Edge {
    uint64_t tick;
    bool high;
};

class Script {
  public:
    // What the program writes to start a tone from silence, to retune a
    // sounding one, and to stop it.
    Script& start(uint64_t frame, uint16_t divisor);
    Script& retune(uint64_t frame, uint16_t divisor);
    Script& stop(uint64_t frame) { return out(frame, 0x61, 0x00); }
    Script& out(uint64_t frame, uint16_t port, uint8_t value);

    // Renders frames 0 to `frames` - 1 through `synth`, in blocks of at most
    // `block` frames, cut where writes fall.
    std::vector<float> render(speaker::Synth& synth, size_t frames, size_t block = 480) const;
    std::vector<float> render(size_t frames, size_t block = 480) const;
    // The same from frame `from` on, for a synth that has rendered up to it.
    std::vector<float> render(speaker::Synth& synth, size_t from, size_t to, size_t block) const;

    // The level changes the writes give on a timer channel model up to
    // `frames`, each write at the first tick of its frame, as the synth does.
    std::vector<Edge> edges(size_t frames) const;

    // The writes, in frame order.
    const std::vector<Write>& writes() const { return writes_; }

  private:
    std::vector<Write> writes_;
};

// The first tick at or after frame `frame`: ceil(frame * clock / rate).
uint64_t tick_of_frame(uint64_t frame);
// Where tick `tick` lies, in frames.
double frame_of_tick(uint64_t tick);

// Fails the test for a subnormal sample.
void expect_no_subnormals(const std::vector<float>& samples);

}  // namespace render_test
