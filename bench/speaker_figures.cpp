// The speaker renderer's quality figures, beside those of a point-sampled
// square wave: pitch against the timer's exact frequency, the strongest
// false tone below 20 kHz, the output's peak, and the renderer's delay.
//
// Each tone is rendered for half a second to let it settle, then analysed
// over 2^19 samples (10.9 s) with a 7-term Blackman-Harris window.
//
// Exits with status 1 when a figure misses its bound: pitch within 0.01 ppm,
// false tones at most -120 dB relative to the fundamental, nothing above
// -120 dBFS below 20 kHz for a 33 kHz tone, and the peak at most -6 dBFS.
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/pc_speaker/speaker_model.h"
#include "platform/speaker/render/synth.h"
#include "tests/tools/analysis/tone_analysis.h"

namespace {

using namespace pc_speaker;
namespace sp = speaker::analysis;

constexpr uint32_t kRate = 48000;
constexpr size_t kSettle = kRate / 2;
constexpr size_t kWindow = size_t{1} << 19;

// Starts a tone the way the program does: counter 2 in mode 3, the count,
// then the gate and the speaker data bit.
template <typename Ports>
void start_tone(Ports& ports, uint16_t divisor) {
    ports.out(kPortTimerControl, kCounter2SquareWave);
    ports.out(kPortCounter2, static_cast<uint8_t>(divisor));
    ports.out(kPortCounter2, static_cast<uint8_t>(divisor >> 8));
    ports.out(kPortSystemControl,
              static_cast<uint8_t>(ports.in(kPortSystemControl) | kSpeakerBits));
}

// Renders the tone's start and settling, then the analysis window. `peak`
// gets the largest sample of it all.
std::vector<float> rendered(uint16_t divisor, float* peak) {
    speaker::Synth synth(kRate);
    start_tone(synth, divisor);
    std::vector<float> out(kSettle + kWindow);
    for (size_t at = 0; at < out.size(); at += 480) {
        synth.render(out.data() + at, std::min<size_t>(480, out.size() - at));
    }
    for (float s : out) {
        *peak = std::max(*peak, std::fabs(s));
    }
    return std::vector<float>(out.begin() + kSettle, out.end());
}

// The same tone sampled point by point: the speaker's level at each
// sample's tick, centred, at the same level.
std::vector<float> point_sampled(uint16_t divisor) {
    SpeakerModel model;
    start_tone(model, divisor);
    std::vector<float> out(kSettle + kWindow);
    const auto level = static_cast<float>(speaker::Synth::kLevel);
    for (size_t n = 0; n < out.size(); ++n) {
        // Frame n is at tick n * clock / rate, rounded up as the renderer does.
        const uint64_t tick = (static_cast<uint64_t>(n) * kTimerClockHz + kRate - 1) / kRate;
        model.run(tick - model.now(), [](uint64_t, bool) {});
        out[n] = model.level() ? level : -level;
    }
    return std::vector<float>(out.begin() + kSettle, out.end());
}

}  // namespace

int main() {
    bool ok = true;
    float peak = 0;
    printf(
        "Speaker renderer figures: %u Hz, analysis over %zu samples (%.1f s), "
        "7-term Blackman-Harris window\n\n",
        kRate, kWindow, static_cast<double>(kWindow) / kRate);
    printf("%8s %12s %14s %9s %12s %10s | %24s | %24s\n", "divisor", "exact Hz", "measured Hz",
           "error", "fundamental", "peak", "false tone: renderer", "point-sampled");
    const uint16_t divisors[] = {60000, 2712, 1194, 600, 239, 119, 80, 79};
    for (uint16_t divisor : divisors) {
        const double exact = static_cast<double>(kTimerClockHz) / divisor;
        float tone_peak = 0;
        const std::vector<float> blep = rendered(divisor, &tone_peak);
        peak = std::max(peak, tone_peak);
        const std::vector<float> naive = point_sampled(divisor);
        const sp::Tone t = sp::analyse_tone(blep.data(), blep.size(), kRate, exact);
        const sp::Tone n = sp::analyse_tone(naive.data(), naive.size(), kRate, exact);
        const double ppm = (t.hz - exact) / exact * 1e6;
        printf(
            "%8u %12.4f %14.6f %6.3f ppm %7.2f dBFS %5.1f dBFS | %7.1f dB at %8.1f Hz | "
            "%7.1f dB at %8.1f Hz\n",
            divisor, exact, t.hz, ppm, sp::to_db(t.amplitude), sp::to_db(tone_peak), t.false_db,
            t.false_hz, n.false_db, n.false_hz);
        ok = ok && std::fabs(ppm) <= 0.01 && t.false_db <= -120.0;
    }

    // Above hearing: nothing of it may fold into the audible band.
    const uint16_t high = 36;
    const std::vector<float> blep = rendered(high, &peak);
    const std::vector<float> naive = point_sampled(high);
    const sp::Peak b = sp::strongest_below(blep.data(), blep.size(), kRate);
    const sp::Peak n = sp::strongest_below(naive.data(), naive.size(), kRate);
    printf(
        "\n%8u %12.4f  strongest below 20 kHz: renderer %7.1f dBFS at %8.1f Hz, "
        "point-sampled %7.1f dBFS at %8.1f Hz\n",
        high, static_cast<double>(kTimerClockHz) / high, b.dbfs, b.hz, n.dbfs, n.hz);
    ok = ok && b.dbfs <= -120.0;

    printf(
        "\npeak level (start and settling included): %.3f (%.2f dBFS); the square swings "
        "+-%.2f (%.2f dBFS)\n",
        peak, sp::to_db(peak), speaker::Synth::kLevel, sp::to_db(speaker::Synth::kLevel));
    printf(
        "renderer delay: %u frames (%.3f ms at %u Hz): a level change is centred this long "
        "after its tick\n",
        speaker::Synth::kDelayFrames, 1000.0 * speaker::Synth::kDelayFrames / kRate, kRate);
    ok = ok && peak <= 0.5f;
    printf("\n%s\n", ok ? "all figures within bounds" : "A FIGURE MISSES ITS BOUND");
    return ok ? 0 : 1;
}
