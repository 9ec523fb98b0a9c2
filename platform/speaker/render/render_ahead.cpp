#include "platform/speaker/render/render_ahead.h"

#include <string.h>

#include <algorithm>

namespace speaker {

RenderAhead::RenderAhead(size_t chunk, uint32_t sample_rate)
    : chunk_(std::max<size_t>(chunk, 1)),
      samples_(new float[chunk_]),
      synth_(sample_rate),
      start_(sample_rate) {}

void RenderAhead::copy_out(float* out, size_t frames) {
    memcpy(out, samples_.get() + used_, frames * sizeof(float));
    used_ += frames;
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
