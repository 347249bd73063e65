// Pause detection speed: PauseSkip::analyze over one hour of 48 kHz audio in
// one call, as the pauses command runs it.
//
//   OMP_NUM_THREADS=1 build/bench/pause_skip_bench --benchmark_repetitions=5
// "realtime" is audio seconds per second of wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "nrv_voice/dsp/pause_skip.h"

namespace {

// An hour made of one minute of room noise with loud bursts, repeated, so the
// benchmark does not hold 690 MB of samples.
class LoopedTake final : public nrv::voice::TakeSource {
 public:
  LoopedTake() : minute_(60 * 48000) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (size_t i = 0; i < minute_.size(); ++i) {
      const bool loud = (i / 48000) % 7 < 4;
      minute_[i] = (loud ? 0.2f : 0.002f) * noise(rng);
    }
  }
  int64_t available() const override { return 3600 * 48000; }
  std::vector<float> read(int64_t start, int64_t count) const override {
    std::vector<float> out(static_cast<size_t>(count), 0.0f);
    const int64_t size = static_cast<int64_t>(minute_.size());
    for (int64_t i = 0; i < count; ++i) {
      const int64_t at = start + i;
      if (at >= 0 && at < available()) out[static_cast<size_t>(i)] = minute_[static_cast<size_t>(at % size)];
    }
    return out;
  }

 private:
  std::vector<float> minute_;
};

void BM_AnalyzeOneHour(benchmark::State& state) {
  const LoopedTake take;
  size_t quiet = 0;
  for (auto _ : state) {
    nrv::voice::PauseSkip skip;
    skip.analyze(take, take.available());
    quiet = static_cast<size_t>(std::count(skip.quiet().begin(), skip.quiet().end(), true));
  }
  state.counters["quietFrames"] = static_cast<double>(quiet);
  state.counters["realtime"] =
      benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalyzeOneHour)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
