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
// (3e-8 of the step's height), in 16 KB with the layout below: a table of
// 512 phases read with linear interpolation is off by 5e-7 and takes 65 KB,
// more than a core's first-level cache. (Fewer pieces, or quadratics on 32,
// stray by less than that table but leave stronger false tones.)
//
// Layout: one block of kBlock floats per segment and power, at the start of
// a 64-byte cache line: the kTaps coefficients; taps 8 to 23 again, a line
// on; then the wrapped row, taps 24 to 31 followed by taps 0 to 7.
//
// The renderer adds a step to samples in vectors of kPad = 8 (blep_renderer.cpp):
// a step whose first sample is o samples into the first of five vectors
// (o from 0 to 7) has taps -o to 7-o in it, 8-o to 15-o in the second, and
// so on, up to 32-o to 39-o in the fifth, taps below 0 and above 31 being
// zero. The middle three come from runs of eight read at 8-o and 24-o into
// the taps and at 16-o into the second copy, and the first and the fifth
// together from the run read at 8-o into the wrapped row, which holds taps
// 32-o to 31 and then 0 to 7-o: lanes o and up belong to the first vector,
// the others to the fifth. None of these runs straddles two cache lines.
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
constexpr unsigned kBlock = 64;
constexpr unsigned kTapsAt = 0;     // taps 0 to 31
constexpr unsigned kSecondAt = 32;  // taps 8 to 23
constexpr unsigned kSecondFrom = 8;
constexpr unsigned kWrapAt = 48;  // taps 24 to 31, then 0 to 7
constexpr size_t kSize = kSegments * kTerms * kBlock;

// The block of (segment, power) starts at kTable + block(segment, power),
// and the table at the start of a cache line.
constexpr size_t block(unsigned segment, unsigned power) {
    return (segment * kTerms + power) * kBlock;
}
extern const float kTable[kSize];

}  // namespace speaker::step_table
