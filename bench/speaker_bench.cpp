// The speaker renderer's cost: one second of audio per iteration, so the
// time column reads as milliseconds of one core per second of sound, and the
// counter core_per_audio_s says the same (in seconds, with a prefix: 950us
// is 0.95 ms). On a busy machine, run with --benchmark_repetitions=9 and
// read the _min line.
//
// Divisor 36 is the worst case the program can ask for (33 kHz, about 66,000
// level changes a second); 79 is where it starts (15.1 kHz); 1194 is 1 kHz.
// Blocks of 256 frames are what the service's audio device asks for; blocks
// of 16 show what a small device buffer would cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/speaker/render/synth.h"

namespace {

using namespace pc_speaker;

constexpr uint32_t kRate = 48000;

// The least of the repetitions: what the code costs when nothing else runs.
double least(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

void start_tone(speaker::Synth& synth, uint16_t divisor) {
    synth.out(kPortTimerControl, kCounter2SquareWave);
    synth.out(kPortCounter2, static_cast<uint8_t>(divisor));
    synth.out(kPortCounter2, static_cast<uint8_t>(divisor >> 8));
    synth.out(kPortSystemControl, kSpeakerBits);
}

void BM_RenderOneSecond(benchmark::State& state) {
    const auto divisor = static_cast<uint16_t>(state.range(0));
    const auto block = static_cast<size_t>(state.range(1));
    speaker::Synth synth(kRate);
    start_tone(synth, divisor);
    std::vector<float> out(block);
    for (auto _ : state) {
        for (size_t done = 0; done < kRate; done += block) {
            synth.render(out.data(), block);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // CPU seconds per iteration, that is per second of audio.
    state.counters["core_per_audio_s"] = benchmark::Counter(
        1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["edges_per_s"] =
        benchmark::Counter(2.0 * kTimerClockHz / divisor, benchmark::Counter::kDefaults);
}

BENCHMARK(BM_RenderOneSecond)
    ->ArgNames({"divisor", "block"})
    ->Args({36, 256})
    ->Args({79, 256})
    ->Args({1194, 256})
    ->Args({36, 16})
    ->ComputeStatistics("min", least)
    ->Unit(benchmark::kMillisecond);

// Silence costs next to nothing: the service pauses the device then anyway.
void BM_RenderSilence(benchmark::State& state) {
    speaker::Synth synth(kRate);
    std::vector<float> out(256);
    for (auto _ : state) {
        for (size_t done = 0; done < kRate; done += out.size()) {
            synth.render(out.data(), out.size());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["core_per_audio_s"] = benchmark::Counter(
        1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RenderSilence)->ComputeStatistics("min", least)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
