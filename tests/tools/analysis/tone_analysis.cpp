#include "tests/tools/analysis/tone_analysis.h"

#include <assert.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/speaker/render/pi.h"

namespace speaker::analysis {

namespace {

// The windowed samples and their amplitude spectrum, scaled so that a sine
// of amplitude a shows a peak of a.
struct Windowed {
    std::vector<double> x;  // samples times window
    double gain = 0;        // the window's sum
    std::vector<double> amplitude;
};

Windowed window_and_transform(const float* samples, size_t n) {
    Windowed w;
    const std::vector<double> window = blackman_harris7(n);
    w.x.resize(n);
    std::vector<std::complex<double>> data(n);
    for (size_t i = 0; i < n; ++i) {
        w.x[i] = samples[i] * window[i];
        w.gain += window[i];
        data[i] = w.x[i];
    }
    fft(data);
    w.amplitude.resize(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k) {
        w.amplitude[k] = 2.0 * std::abs(data[k]) / w.gain;
    }
    return w;
}

// The windowed spectrum's amplitude at any frequency, in bins.
double amplitude_at(const Windowed& w, double bin) {
    const size_t n = w.x.size();
    const double omega = -2.0 * kPi * bin / static_cast<double>(n);
    std::complex<double> sum = 0;
    std::complex<double> turn = 1;
    const std::complex<double> step = std::polar(1.0, omega);
    for (size_t i = 0; i < n; ++i) {
        if (i % 1024 == 0) {
            // Restart the rotation now and then, so that rounding cannot build up.
            turn = std::polar(1.0, omega * static_cast<double>(i));
        }
        sum += w.x[i] * turn;
        turn *= step;
    }
    return 2.0 * std::abs(sum) / w.gain;
}

// The maximum of the windowed spectrum within a bin of `bin`, by golden
// section search: the main lobe has a single peak there.
double refine_peak(const Windowed& w, double bin) {
    const double golden = (std::sqrt(5.0) - 1.0) / 2.0;
    double lo = bin - 1.0;
    double hi = bin + 1.0;
    double a = hi - golden * (hi - lo);
    double b = lo + golden * (hi - lo);
    double fa = amplitude_at(w, a);
    double fb = amplitude_at(w, b);
    while (hi - lo > 1e-9) {
        if (fa < fb) {
            lo = a;
            a = b;
            fa = fb;
            b = lo + golden * (hi - lo);
            fb = amplitude_at(w, b);
        } else {
            hi = b;
            b = a;
            fb = fa;
            a = hi - golden * (hi - lo);
            fa = amplitude_at(w, a);
        }
    }
    return 0.5 * (lo + hi);
}

// A peak's height between bins, from a parabola through the decibels of the
// bin and its neighbours.
double interpolated_peak(const std::vector<double>& amplitude, size_t k) {
    if (k == 0 || k + 1 >= amplitude.size() || amplitude[k] <= 0.0) {
        return amplitude[k];
    }
    const double floor = std::numeric_limits<double>::min();
    const double l = to_db(std::max(amplitude[k - 1], floor));
    const double c = to_db(amplitude[k]);
    const double r = to_db(std::max(amplitude[k + 1], floor));
    const double bend = l - 2.0 * c + r;
    if (bend >= 0.0) {
        return amplitude[k];
    }
    const double offset = 0.5 * (l - r) / bend;
    return std::pow(10.0, (c - 0.25 * (l - r) * offset) / 20.0);
}

// The largest bin from `from` below `to` that `excluded` leaves, or 0.
size_t largest_bin(const std::vector<double>& amplitude, size_t from, size_t to,
                   const std::vector<bool>& excluded) {
    size_t best = 0;
    for (size_t k = from; k < to && k < amplitude.size(); ++k) {
        if (!excluded[k] && (best == 0 || amplitude[k] > amplitude[best])) {
            best = k;
        }
    }
    return best;
}

}  // namespace

void fft(std::vector<std::complex<double>>& data) {
    const size_t n = data.size();
    assert(n != 0 && (n & (n - 1)) == 0);
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(data[i], data[j]);
        }
    }
    // Twiddles computed one by one rather than by recurrence: the spectrum
    // must show components 200 dB down.
    std::vector<std::complex<double>> twiddle(n / 2);
    for (size_t k = 0; k < n / 2; ++k) {
        twiddle[k] = std::polar(1.0, -2.0 * kPi * static_cast<double>(k) / static_cast<double>(n));
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t stride = n / len;
        for (size_t start = 0; start < n; start += len) {
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> t = data[start + k + len / 2] * twiddle[k * stride];
                data[start + k + len / 2] = data[start + k] - t;
                data[start + k] += t;
            }
        }
    }
}

std::vector<double> blackman_harris7(size_t n) {
    static const double kTerms[7] = {0.27105140069342, 0.43329793923448, 0.21812299954311,
                                     0.06592544638803, 0.01081174209837, 0.00077658482522,
                                     0.00001388721735};
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) {
        const double phase = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n);
        double v = 0;
        for (int k = 0; k < 7; ++k) {
            v += (k % 2 == 0 ? 1.0 : -1.0) * kTerms[k] * std::cos(k * phase);
        }
        w[i] = v;
    }
    return w;
}

Tone analyse_tone(const float* samples, size_t n, double rate, double expected_hz,
                  double limit_hz) {
    const Windowed w = window_and_transform(samples, n);
    const double bin_hz = rate / static_cast<double>(n);
    const size_t bins = w.amplitude.size();

    // The fundamental: the largest bin near where it is expected, then the
    // spectrum's maximum between bins.
    const double expected = expected_hz / bin_hz;
    size_t peak = static_cast<size_t>(std::max(1.0, expected - kLobeBins));
    const size_t peak_end = std::min(bins, static_cast<size_t>(expected + kLobeBins) + 1);
    for (size_t k = peak; k < peak_end; ++k) {
        if (w.amplitude[k] > w.amplitude[peak]) {
            peak = k;
        }
    }
    Tone tone;
    const double fundamental = refine_peak(w, static_cast<double>(peak));
    tone.hz = fundamental * bin_hz;
    tone.amplitude = amplitude_at(w, fundamental);

    // Leave out DC and every harmonic below the Nyquist frequency, each
    // with its main lobe.
    std::vector<bool> excluded(bins, false);
    auto exclude = [&](double centre) {
        const double lo = std::max(0.0, std::ceil(centre - kLobeBins));
        const double hi = std::min(static_cast<double>(bins - 1), std::floor(centre + kLobeBins));
        for (double k = lo; k <= hi; k += 1.0) {
            excluded[static_cast<size_t>(k)] = true;
        }
    };
    exclude(0.0);
    for (double h = fundamental; h < static_cast<double>(bins); h += fundamental) {
        exclude(h);
    }
    const size_t limit = std::min(bins, static_cast<size_t>(limit_hz / bin_hz));
    const size_t best = largest_bin(w.amplitude, 1, limit, excluded);
    if (best == 0 || w.amplitude[best] <= 0.0) {
        tone.false_db = -std::numeric_limits<double>::infinity();
        return tone;
    }
    tone.false_hz = static_cast<double>(best) * bin_hz;
    tone.false_db = to_db(interpolated_peak(w.amplitude, best) / tone.amplitude);
    return tone;
}

Peak strongest_below(const float* samples, size_t n, double rate, double limit_hz) {
    const Windowed w = window_and_transform(samples, n);
    const double bin_hz = rate / static_cast<double>(n);
    std::vector<bool> excluded(w.amplitude.size(), false);
    for (size_t k = 0; k <= static_cast<size_t>(kLobeBins) && k < excluded.size(); ++k) {
        excluded[k] = true;
    }
    const size_t limit = std::min(w.amplitude.size(), static_cast<size_t>(limit_hz / bin_hz));
    const size_t best = largest_bin(w.amplitude, 1, limit, excluded);
    Peak p;
    p.hz = static_cast<double>(best) * bin_hz;
    const double a = best == 0 ? 0.0 : interpolated_peak(w.amplitude, best);
    p.dbfs = a > 0.0 ? to_db(a) : -std::numeric_limits<double>::infinity();
    return p;
}

}  // namespace speaker::analysis
