// Measuring the renderer's output: pitch, level and false tones.
//
// Not part of the service: the tests and the figures program share it. A
// Blackman-Harris window of seven terms keeps every side lobe below -180 dB,
// so a tone leaks nothing outside its main lobe that could pass for a false
// tone; the pitch is the maximum of the windowed spectrum found between the
// FFT's bins.
#pragma once

#include <stddef.h>

#include <cmath>
#include <complex>
#include <vector>

namespace speaker::analysis {

// In-place radix-2 FFT (forward: e^-i). The size must be a power of two.
void fft(std::vector<std::complex<double>>& data);

// The 7-term Blackman-Harris window.
std::vector<double> blackman_harris7(size_t n);

// Half the width of the window's main lobe, in bins, with a margin.
constexpr double kLobeBins = 9.0;

struct Tone {
    double hz = 0;         // the fundamental's frequency
    double amplitude = 0;  // its amplitude: 1.0 is a full-scale sine
    // The strongest spectral peak below the limit that is neither DC nor a
    // harmonic of the fundamental (each with its main lobe), in dB relative
    // to the fundamental, and where it lies. -inf if there is none.
    double false_db = 0;
    double false_hz = 0;
};

// Analyses `n` samples (a power of two) at `rate` of a tone whose fundamental
// lies near `expected_hz` (within a few bins). `limit_hz` bounds the search
// for false tones (hearing ends near 20 kHz).
Tone analyse_tone(const float* samples, size_t n, double rate, double expected_hz,
                  double limit_hz = 20000.0);

struct Peak {
    double hz = 0;
    double dbfs = 0;  // 0 dBFS: a full-scale sine
};

// The strongest component below `limit_hz`, apart from DC.
Peak strongest_below(const float* samples, size_t n, double rate, double limit_hz = 20000.0);

inline double to_db(double ratio) {
    return 20.0 * std::log10(ratio);
}

}  // namespace speaker::analysis
