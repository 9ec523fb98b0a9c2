// Writes the band-limited step's residual table (step_table.h) as a C++
// source file, at build time, so that the service computes nothing of it
// when it starts.
//
//   step_table_gen OUTPUT.cpp
//
// The step is integrated in long double: Gauss-Legendre quadrature of ten
// points on every 1/64 of a sample, which is exact to rounding for a
// function this smooth. Each tap's residual on each segment of the phase is
// interpolated by a cubic at the four Chebyshev nodes, close to the best
// cubic there is, and written in powers of the segment's local phase. The
// table is then checked the way the renderer reads it, in float, against the
// step itself; a table that strays from it by more than 1e-7 fails the build.
#include <stdio.h>

#include <cmath>
#include <vector>

#include "platform/speaker/render/pi.h"
#include "platform/speaker/render/step_table.h"

namespace {

using namespace speaker::step_table;
using Real = long double;

constexpr Real kPi = speaker::kPiAs<Real>;

// The windowed sinc at t samples from its centre, before normalisation.
Real windowed_sinc(Real t) {
    const Real r = t / kDelay;
    if (r <= -1 || r >= 1) {
        return 0;
    }
    const Real x = 2 * static_cast<Real>(kCutoff) * t;
    const Real sinc = x == 0 ? 1 : std::sin(kPi * x) / (kPi * x);
    return 2 * static_cast<Real>(kCutoff) * sinc *
           std::cyl_bessel_i(Real{0}, static_cast<Real>(kBeta) * std::sqrt(1 - r * r));
}

// The integral of the windowed sinc from a to b, for b - a of at most a
// piece.
Real integral(Real a, Real b) {
    static const Real kNode[5] = {
        0.1488743389816312108848260011297200L, 0.4333953941292471907992659431657842L,
        0.6794095682990244062343273651148736L, 0.8650633666889845107320966884234930L,
        0.9739065285171717200779640120844521L};
    static const Real kWeight[5] = {
        0.2955242247147528701738929946513383L, 0.2692667193099963550912269215694694L,
        0.2190863625159820439955349342281632L, 0.1494513669355224215340630225593219L,
        0.0666713443086881375935688098933318L};
    const Real mid = (a + b) / 2;
    const Real half = (b - a) / 2;
    Real sum = 0;
    for (int k = 0; k < 5; ++k) {
        sum += kWeight[k] *
               (windowed_sinc(mid - half * kNode[k]) + windowed_sinc(mid + half * kNode[k]));
    }
    return sum * half;
}

// The band-limited step, rising from 0 at -kDelay to exactly 1 at kDelay.
class Step {
  public:
    Step() : sums_(kTaps * kPieces + 1) {
        sums_[0] = 0;
        for (unsigned i = 0; i < kTaps * kPieces; ++i) {
            sums_[i + 1] = sums_[i] + integral(start(i), start(i + 1));
        }
    }

    Real operator()(Real t) const {
        if (t <= -static_cast<Real>(kDelay)) {
            return 0;
        }
        if (t >= static_cast<Real>(kDelay)) {
            return 1;
        }
        const auto i = static_cast<unsigned>((t + kDelay) * kPieces);
        return (sums_[i] + integral(start(i), t)) / sums_.back();
    }

  private:
    static constexpr unsigned kPieces = 64;  // per sample
    static Real start(unsigned piece) {
        return static_cast<Real>(piece) / kPieces - static_cast<Real>(kDelay);
    }
    std::vector<Real> sums_;
};

// The residual at tap j for a change `phase` of a sample before sample 0.
Real residual(const Step& step, unsigned tap, Real phase) {
    const Real ideal = tap >= kDelay ? 1 : 0;
    return step(tap + phase - static_cast<Real>(kDelay)) - ideal;
}

// The polynomial through the residual at the Chebyshev nodes of segment
// `segment`, in powers of the local phase.
void fit(const Step& step, unsigned segment, unsigned tap, Real (&power)[kTerms]) {
    Real node[kTerms];
    Real value[kTerms];
    for (unsigned k = 0; k < kTerms; ++k) {
        node[k] = (1 - std::cos(kPi * (2 * k + 1) / (2 * kTerms))) / 2;
        value[k] = residual(step, tap, (segment + node[k]) / kSegments);
    }
    // Newton's divided differences, then the Newton form multiplied out.
    for (unsigned k = 1; k < kTerms; ++k) {
        for (unsigned i = kTerms - 1; i >= k; --i) {
            value[i] = (value[i] - value[i - 1]) / (node[i] - node[i - k]);
        }
    }
    for (Real& p : power) {
        p = 0;
    }
    for (unsigned k = kTerms; k-- > 0;) {
        // power = power * (f - node[k]) + value[k]
        for (unsigned i = kTerms - 1; i > 0; --i) {
            power[i] = power[i - 1] - power[i] * node[k];
        }
        power[0] = value[k] - power[0] * node[k];
    }
}

// A tap as the renderer computes it, in float, for a step of height 1.
float evaluate(const std::vector<float>& table, unsigned segment, unsigned tap, float f) {
    float c[kTerms];
    for (unsigned k = 0; k < kTerms; ++k) {
        c[k] = table[block(segment, k) + kTapsAt + tap];
    }
    const float f2 = f * f;
    const float f3 = f2 * f;
    return (c[0] * 1.0f + c[1] * f) + (c[2] * f2 + c[3] * f3);
}

}  // namespace

int main(int argc, char** argv) {
    static_assert(kTerms == 4, "the check is for cubics");
    if (argc != 2) {
        fprintf(stderr, "usage: step_table_gen OUTPUT.cpp\n");
        return 2;
    }
    const Step step;
    std::vector<float> table(kSize, 0.0f);
    for (unsigned s = 0; s < kSegments; ++s) {
        for (unsigned j = 0; j < kTaps; ++j) {
            Real power[kTerms];
            fit(step, s, j, power);
            for (unsigned k = 0; k < kTerms; ++k) {
                const float c = static_cast<float>(power[k]);
                float* b = &table[block(s, k)];
                b[kTapsAt + j] = c;
                if (j >= kSecondFrom && j < kSecondFrom + 16) {
                    b[kSecondAt + j - kSecondFrom] = c;
                }
                // The wrapped row: taps 24 to 31, then 0 to 7.
                if (j >= kTaps - kPad) {
                    b[kWrapAt + j - (kTaps - kPad)] = c;
                } else if (j < kPad) {
                    b[kWrapAt + kPad + j] = c;
                }
            }
        }
    }

    // The check, on and between the nodes, up to the segment's end: the
    // renderer's local phase rounds to 1 there.
    double worst = 0;
    constexpr unsigned kChecks = 64;  // per segment
    for (unsigned s = 0; s < kSegments; ++s) {
        for (unsigned c = 0; c <= kChecks; ++c) {
            const float f = static_cast<float>(c) / kChecks;
            for (unsigned j = 0; j < kTaps; ++j) {
                const Real exact = residual(step, j, (s + static_cast<Real>(f)) / kSegments);
                const double error =
                    std::fabs(static_cast<double>(evaluate(table, s, j, f) - exact));
                worst = std::max(worst, error);
            }
        }
    }
    if (!(worst <= 1e-7)) {
        fprintf(stderr, "step_table_gen: the table strays %.3g from the step\n", worst);
        return 1;
    }

    FILE* out = fopen(argv[1], "w");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    fprintf(out,
            "// Made by step_table_gen at build time; see step_table.h. The cubics\n"
            "// follow the step to within %.2g of its height.\n"
            "#include \"platform/speaker/render/step_table.h\"\n\n"
            "namespace speaker::step_table {\n\n"
            "alignas(64) const float kTable[kSize] = {\n",
            worst);
    for (size_t i = 0; i < table.size(); ++i) {
        fprintf(out, "%s%af,%s", i % 4 == 0 ? "    " : " ", static_cast<double>(table[i]),
                i % 4 == 3 || i + 1 == table.size() ? "\n" : "");
    }
    fprintf(out, "};\n\n}  // namespace speaker::step_table\n");
    if (fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
