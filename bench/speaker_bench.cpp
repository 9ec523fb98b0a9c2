// The speaker renderer's cost: core time per second of audio, and per level
// change of the speaker, warm and as in the service.
//
// One iteration renders one second of a steady tone in blocks of `block`
// frames, one Synth::render() per block as the audio callback calls it, and
// counts the time spent in those calls only. Warm, the blocks run back to
// back; in service, 4 MiB of other memory is written between blocks, as the
// sound server and everything else running between two callbacks would, so
// that the renderer finds its code, table and buffers gone from the first-
// and second-level caches. The time column reads as milliseconds of one
// core per second of sound; ns_per_change divides it by the level changes.
//
// Divisor 36 is the worst case the program can ask for (33 kHz, about 66,000
// level changes a second); 79 is where it starts (15.1 kHz); 1194 is 1 kHz
// and 2712 is 440 Hz. The blocks are what the service renders at a time:
// while a program is connected, 256 frames on PipeWire (its graph's period)
// and 512 on PulseAudio (what its server asks for, 480 frames, rounded up);
// 2048 through SDL2; 4096 while the tone is only held.
//
// The sound server's outputs do not render each request: they run the
// renderer ahead a twelfth of a second at a time (RenderAhead) and copy out
// what the server asks for. BM_RenderAhead measures that, in service, per
// request: the copy every time, and a chunk's rendering whenever what was
// rendered ahead runs out. SDL2's output renders each of its callbacks.
//
// On the console a table of warm against in-service follows Google
// Benchmark's own, made of the least of the repetitions (what the code costs
// when nothing else runs). With --benchmark_format=json (or csv) only Google
// Benchmark's output is written, for scripts.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/pc_speaker/pc_hardware.h"
#include "platform/speaker/render/render_ahead.h"
#include "platform/speaker/render/synth.h"

namespace {

using namespace pc_speaker;

constexpr uint32_t kRate = 48000;
constexpr size_t kOtherMemory = size_t{4} << 20;
constexpr size_t kAheadFrames = speaker::RenderAhead::kChunkFrames;

double least(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

void start_tone(speaker::Synth& synth, uint16_t divisor) {
    synth.out(kPortTimerControl, kCounter2SquareWave);
    synth.out(kPortCounter2, static_cast<uint8_t>(divisor));
    synth.out(kPortCounter2, static_cast<uint8_t>(divisor >> 8));
    synth.out(kPortSystemControl, kSpeakerBits);
}

double changes_per_second(uint16_t divisor) {
    return 2.0 * kTimerClockHz / divisor;
}

// Memory the rest of the machine uses between two callbacks.
void use_other_memory() {
    static std::vector<uint8_t> other(kOtherMemory);
    for (size_t i = 0; i < other.size(); i += 64) {
        other[i] = static_cast<uint8_t>(other[i] + 1);
    }
    benchmark::ClobberMemory();
}

// Times one second of a steady tone an iteration, one `renderer.render()`
// per device callback of `block` frames, counting those calls only.
template <typename Renderer>
void time_callbacks(benchmark::State& state, Renderer& renderer, uint16_t divisor, size_t block,
                    bool in_service) {
    std::vector<float> out(block);
    // Past the tone's start, which is drawn one change at a time.
    for (size_t done = 0; done < kRate / 10; done += block) {
        renderer.render(out.data(), block);
    }
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        std::chrono::steady_clock::duration spent{};
        for (size_t done = 0; done < kRate; done += block) {
            if (in_service) {
                use_other_memory();
            }
            const auto start = std::chrono::steady_clock::now();
            renderer.render(out.data(), block);
            spent += std::chrono::steady_clock::now() - start;
            benchmark::DoNotOptimize(out.data());
        }
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
        total += spent;
    }
    state.counters["changes_per_s"] = changes_per_second(divisor);
    state.counters["ns_per_change"] =
        std::chrono::duration<double, std::nano>(total).count() /
        (static_cast<double>(state.iterations()) * changes_per_second(divisor));
}

void BM_Render(benchmark::State& state) {
    const auto divisor = static_cast<uint16_t>(state.range(0));
    speaker::Synth synth(kRate);
    start_tone(synth, divisor);
    time_callbacks(state, synth, divisor, static_cast<size_t>(state.range(1)), state.range(2) != 0);
}

// The same requests, served from a renderer run ahead, in service.
void BM_RenderAhead(benchmark::State& state) {
    const auto divisor = static_cast<uint16_t>(state.range(0));
    speaker::RenderAhead ahead(kAheadFrames, kRate);
    start_tone(ahead.synth(), divisor);
    time_callbacks(state, ahead, divisor, static_cast<size_t>(state.range(1)), true);
}

// A fixed number of seconds of audio each: in service, the other memory
// takes far longer than the rendering.
constexpr int kBlocks[] = {256, 512, 2048, 4096};

void Cases(benchmark::internal::Benchmark* b, int in_service) {
    for (int block : kBlocks) {
        for (int divisor : {36, 79, 1194, 2712}) {
            b->Args({divisor, block, in_service});
        }
    }
}

BENCHMARK(BM_Render)
    ->ArgNames({"divisor", "block", "in_service"})
    ->Apply([](benchmark::internal::Benchmark* b) { Cases(b, 0); })
    ->UseManualTime()
    ->Iterations(100)
    ->Repetitions(5)
    ->ComputeStatistics("min", least)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Render)
    ->ArgNames({"divisor", "block", "in_service"})
    ->Apply([](benchmark::internal::Benchmark* b) { Cases(b, 1); })
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(5)
    ->ComputeStatistics("min", least)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RenderAhead)
    ->ArgNames({"divisor", "block"})
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (int block : kBlocks) {
            for (int divisor : {36, 79, 1194, 2712}) {
                b->Args({divisor, block});
            }
        }
    })
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(5)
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
}

BENCHMARK(BM_RenderSilence)
    ->Repetitions(5)
    ->ComputeStatistics("min", least)
    ->Unit(benchmark::kMillisecond);

// Google Benchmark's console output, then warm and in-service side by side.
class SideBySide : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
                least_[run.run_name.function_name + "/" + run.run_name.args] =
                    run.GetAdjustedRealTime();
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (int block : kBlocks) {
            bool any = false;
            for (int divisor : {36, 79, 1194, 2712}) {
                any =
                    any || (find(divisor, block, false) > 0.0 && find(divisor, block, true) > 0.0);
            }
            if (!any) {
                continue;  // filtered out
            }
            printf(
                "\nThe renderer, %u Hz, device callbacks of %d frames: warm, in service with one\n"
                "Synth::render() per callback, and in service rendered ahead %zu frames at a\n"
                "time (least of the repetitions; ms of one core per second of audio, and per\n"
                "level change):\n\n",
                kRate, block, kAheadFrames);
            printf("%8s %10s %10s | %9s %10s | %10s %10s %6s | %10s %10s %6s\n", "divisor",
                   "tone Hz", "changes/s", "warm ms/s", "ns/change", "in-service", "ns/change",
                   "ratio", "ahead", "ns/change", "ratio");
            for (int divisor : {36, 79, 1194, 2712}) {
                const double warm = find(divisor, block, false);
                const double cold = find(divisor, block, true);
                if (warm == 0.0 || cold == 0.0) {
                    continue;  // filtered out
                }
                const double ahead = find_ahead(divisor, block);
                const double changes = changes_per_second(static_cast<uint16_t>(divisor));
                printf(
                    "%8d %10.1f %10.0f | %9.3f %10.2f | %10.3f %10.2f %6.2f | %10.3f %10.2f "
                    "%6.2f\n",
                    divisor, static_cast<double>(kTimerClockHz) / divisor, changes, warm,
                    warm * 1e6 / changes, cold, cold * 1e6 / changes, cold / warm, ahead,
                    ahead * 1e6 / changes, ahead / warm);
            }
        }
    }

  private:
    double find(int divisor, int block, bool in_service) const {
        return time_of("BM_Render/divisor:" + std::to_string(divisor) + "/block:" +
                       std::to_string(block) + "/in_service:" + std::to_string(in_service ? 1 : 0));
    }

    double find_ahead(int divisor, int block) const {
        return time_of("BM_RenderAhead/divisor:" + std::to_string(divisor) +
                       "/block:" + std::to_string(block));
    }

    // 0 for a case that was filtered out.
    double time_of(const std::string& name) const {
        const auto it = least_.find(name);
        return it == least_.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> least_;  // ms per iteration
};

}  // namespace

int main(int argc, char** argv) {
    bool console = true;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--benchmark_format=", 19) == 0 &&
            strcmp(argv[i] + 19, "console") != 0) {
            console = false;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (console) {
        SideBySide reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
