// The synth, rendered ahead in long chunks and handed out as a device asks.
//
// A sound server asks for little at a time while someone is at the keys (a
// few hundred frames, a couple of hundred times a second), and between two
// requests everything else the machine runs pushes the renderer's code,
// tables and state out of the fast caches. Rendering each request on its own
// pays for those misses every time, which at a low pitch costs more than the
// rendering. So the renderer runs a chunk of a couple of thousand frames in
// one go, and the requests in between are copies.
//
// A port write must still take effect at the next sample handed out, not at
// the end of the chunk: settle() brings the synth back there. It keeps the
// synth as it was at the chunk's start, puts that back and renders again up
// to the next sample to hand out. The renderer's output depends only on its
// state and the port writes, so the samples rendered again are the very ones
// already handed out, and nothing is heard of it: a write costs at most one
// chunk's rendering again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "platform/speaker/render/synth.h"

namespace speaker {

class RenderAhead {
  public:
    // Chunks of at most `chunk` frames (one at the least).
    explicit RenderAhead(size_t chunk, uint32_t sample_rate = 48000);
    RenderAhead(const RenderAhead&) = delete;
    RenderAhead& operator=(const RenderAhead&) = delete;

    // Hands out the next `frames` samples, rendering a chunk whenever what
    // was rendered ahead runs out. `most` shortens that chunk, so that one
    // ends where the caller wants the synth settled (0: no limit).
    void render(float* out, size_t frames, size_t most = 0);

    // The synth as of the next sample handed out. Its ports may be written
    // only once it is settled.
    Synth& synth() {
        settle();
        return synth_;
    }
    // The synth as far as it has rendered, which may lie ahead of what has
    // been handed out: for reading only.
    const Synth& rendered() const { return synth_; }

    // Frames rendered and not yet handed out.
    size_t ahead() const { return count_ - used_; }

    // Brings the synth back to the next sample to be handed out, rendering
    // again what the chunk has handed out so far.
    void settle();

    // Replaces the synth, letting go of what was rendered ahead.
    void reset(const Synth& synth);

  private:
    size_t chunk_;
    std::unique_ptr<float[]> samples_;  // the chunk under way
    size_t count_ = 0;                  // frames in it
    size_t used_ = 0;                   // frames of it handed out
    Synth synth_;
    Synth start_;  // the synth at the chunk's start
};

}  // namespace speaker
