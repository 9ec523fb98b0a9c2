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
    // The outputs' chunk: a twelfth of a second at 48 kHz. Rendering it
    // again for a port write costs some 40 microseconds at the highest
    // pitch.
    static constexpr size_t kChunkFrames = 4000;

    // Chunks of `chunk` frames (one at the least).
    explicit RenderAhead(size_t chunk = kChunkFrames, uint32_t sample_rate = 48000);
    RenderAhead(const RenderAhead&) = delete;
    RenderAhead& operator=(const RenderAhead&) = delete;

    // Hands out the next `frames` samples, rendering a chunk whenever what
    // was rendered ahead runs out (or, asked for a chunk or more, rendering
    // straight into `out`).
    void render(float* out, size_t frames) {
        render(out, frames, [](const Synth&, size_t) { return kAnyPiece; });
    }

    // The same, rendering in pieces: before each, `piece(synth, at)` sees
    // the synth as it stands `at` frames past the first sample this call
    // hands out, and says how many frames may follow before it is to see it
    // again (one at the least). A caller keeps copies of the synth at given
    // frames so, even of frames it has not been handed yet.
    template <typename Piece>
    void render(float* out, size_t frames, Piece&& piece) {
        fill(out, frames, piece, false);
    }

    // The same, with nothing rendered ahead of these samples: for samples
    // that must leave at once, which should not wait for a whole chunk.
    template <typename Piece>
    void render_now(float* out, size_t frames, Piece&& piece) {
        fill(out, frames, piece, true);
    }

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
    static constexpr size_t kAnyPiece = ~size_t{0};

    template <typename Piece>
    void fill(float* out, size_t frames, Piece& piece, bool now);
    // Hands out `frames` of the chunk under way.
    void copy_out(float* out, size_t frames);

    size_t chunk_;
    std::unique_ptr<float[]> samples_;  // the chunk under way
    size_t count_ = 0;                  // frames in it
    size_t used_ = 0;                   // frames of it handed out
    Synth synth_;
    Synth start_;  // the synth at the chunk's start
};

template <typename Piece>
void RenderAhead::fill(float* out, size_t frames, Piece& piece, bool now) {
    size_t handed = 0;  // by this call
    while (frames > 0) {
        if (used_ == count_) {
            // Asked for a chunk or more, it renders in place, with nothing
            // left over to copy or to render again.
            const bool in_place = now || frames >= chunk_;
            const size_t n = in_place ? frames : chunk_;
            float* to = in_place ? out : samples_.get();
            if (!in_place) {
                start_ = synth_;
            }
            for (size_t done = 0; done < n;) {
                const size_t most = piece(static_cast<const Synth&>(synth_), handed + done);
                const size_t step = most < n - done ? most : n - done;
                synth_.render(to + done, step);
                done += step;
            }
            if (in_place) {
                count_ = 0;
                used_ = 0;
                return;
            }
            count_ = n;
            used_ = 0;
        }
        const size_t n = frames < count_ - used_ ? frames : count_ - used_;
        copy_out(out, n);
        out += n;
        frames -= n;
        handed += n;
    }
}

}  // namespace speaker
