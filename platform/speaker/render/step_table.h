// The band-limited step's residual, as constant data made at build time.
//
// The step is the integral of a Kaiser-windowed sinc; its residual is the
// step minus the ideal step, and reaches kTaps samples. For a change that
// lies a fraction `phase` of a sample before sample 0, tap j is the residual
// at j + phase samples after the change (the ideal step sits at kDelay).
//
// Each tap is a cubic polynomial of the phase on each of kSegments equal
// pieces of a sample: on segment s, with f = phase * kSegments - s in [0, 1),
//   tap j = sum over k of coefficient(s, k, j) * f^k.
// Cubics on 16 pieces follow the step to within the float's own rounding
// (3e-8 of the step's height), in 20 KB with the layout below: a table of
// 512 phases read with linear interpolation is off by 5e-7 and takes 65 KB,
// more than a core's first-level cache. (Fewer pieces, or quadratics on 32,
// stray by less than that table but leave stronger false tones.)
//
// Layout: rows of kStride floats, kPad zeros and then the kTaps
// coefficients, with kPad zeros after the last row. A run of kTaps + kPad
// coefficients read from kPad - o floats into a row holds the row's taps
// shifted o places later, with zeros around them, for o from 0 to kPad - 1:
// that is how the renderer adds a step to samples aligned to vectors of
// kPad. Each segment and power has two rows, the same but for where they lie
// in the cache's 64-byte lines: read from the first at even multiples of kPad
// and from the second at odd ones, no vector of eight floats straddles two
// lines.
//
// step_table_gen.cpp computes the coefficients and writes the table.
#pragma once

#include <stddef.h>

namespace speaker::step_table {

// The step's shape. The cutoff, 0.44 of the sample rate (21.1 kHz at
// 48 kHz, where the step is 6 dB down), keeps every tone up to 15 kHz at full
// level (-2.7 dB at 20 kHz); the Kaiser window's beta of 14 puts the stop band
// at -135 dB and below from 28 kHz on. What lies between 24 and 28 kHz folds
// back to 20-24 kHz, above hearing, so the step may let some of it through;
// what lies higher would fold into the audible band, and the stop band
// removes it.
constexpr double kCutoff = 0.44;  // of the sample rate
constexpr double kBeta = 14.0;
constexpr unsigned kTaps = 32;
constexpr unsigned kDelay = kTaps / 2;

// The polynomials.
constexpr unsigned kSegmentBits = 4;
constexpr unsigned kSegments = 1u << kSegmentBits;
constexpr unsigned kTerms = 4;  // powers 0 to 3

// The layout.
constexpr unsigned kPad = 8;
constexpr unsigned kStride = kPad + kTaps;
constexpr unsigned kCopies = 2;
constexpr size_t kRows = kSegments * kTerms * kCopies;
constexpr size_t kSize = kRows * kStride + kPad;

// Row (segment, power, copy) starts at
// kTable + ((segment * kTerms + power) * kCopies + copy) * kStride,
// and the table at the start of a cache line.
constexpr size_t row(unsigned segment, unsigned power, unsigned copy) {
    return ((segment * kTerms + power) * kCopies + copy) * kStride;
}
extern const float kTable[kSize];

}  // namespace speaker::step_table
