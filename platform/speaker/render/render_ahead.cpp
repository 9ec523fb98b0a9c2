#include "platform/speaker/render/render_ahead.h"

#include <string.h>

#include <algorithm>

namespace speaker {

RenderAhead::RenderAhead(size_t chunk, uint32_t sample_rate)
    : chunk_(std::max<size_t>(chunk, 1)),
      samples_(new float[chunk_]),
      synth_(sample_rate),
      start_(sample_rate) {}

void RenderAhead::render(float* out, size_t frames, size_t most) {
    while (frames > 0) {
        if (used_ == count_) {
            const size_t whole = most != 0 ? std::min(chunk_, most) : chunk_;
            if (frames >= whole) {
                // Asked for a chunk or more: rendered in place, with nothing
                // left over to copy or to render again.
                const size_t n = most != 0 ? std::min(frames, most) : frames;
                synth_.render(out, n);
                count_ = 0;
                used_ = 0;
                out += n;
                frames -= n;
                continue;
            }
            start_ = synth_;
            count_ = whole;
            used_ = 0;
            synth_.render(samples_.get(), count_);
        }
        const size_t n = std::min(frames, count_ - used_);
        memcpy(out, samples_.get() + used_, n * sizeof(float));
        used_ += n;
        out += n;
        frames -= n;
    }
}

void RenderAhead::settle() {
    if (used_ == count_) {
        return;
    }
    // Rendered again into the chunk's own samples, which it leaves as they
    // were up to the point: the rest is let go.
    synth_ = start_;
    if (used_ > 0) {
        synth_.render(samples_.get(), used_);
    }
    count_ = used_;
}

void RenderAhead::reset(const Synth& synth) {
    synth_ = synth;
    count_ = 0;
    used_ = 0;
}

}  // namespace speaker
