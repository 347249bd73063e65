// Speech classifier speed: one hour of 48 kHz audio classified on the calling
// thread (resampling, model steps, result windows), fed the way the restore
// session feeds it (buffers of 48 000 samples).
//
//   OMP_NUM_THREADS=1 build/bench/speech_classifier_bench --benchmark_repetitions=5
//   (add --benchmark_report_aggregates_only=true for the medians alone)
// "realtime" is audio seconds per second of wall time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "nrv_voice/dsp/silero_vad.h"
#include "nrv_voice/dsp/speech_classifier.h"

namespace {

// A minute of a voice-like signal: a gliding harmonic tone in bursts over noise.
std::vector<float> minuteOfAudio() {
  std::vector<float> s(60 * 48000);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  double phase = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = i / 48000.0;
    phase += 2 * M_PI * (140 + 30 * std::sin(2 * M_PI * 0.7 * t)) / 48000.0;
    const double burst = std::fmod(t, 3.0) < 2.0 ? 1.0 : 0.0;
    s[i] = static_cast<float>(burst * 0.2 * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase))) +
           noise(rng);
  }
  return s;
}

void BM_ClassifyOneHour(benchmark::State& state) {
  const std::vector<float> minute = minuteOfAudio();
  size_t rows = 0;
  for (auto _ : state) {
    nrv::voice::SpeechClassifier classifier;
    if (classifier.failure()) {
      state.SkipWithError(classifier.failure()->c_str());
      return;
    }
    for (int m = 0; m < 60; ++m) {
      for (size_t at = 0; at < minute.size(); at += 48000) classifier.feed(std::span(minute).subspan(at, 48000));
    }
    classifier.complete();
    rows = classifier.rows().size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["realtime"] =
      benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClassifyOneHour)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The model alone at 16 kHz: one minute of steps.
void BM_ModelMinute(benchmark::State& state) {
  std::vector<float> minute = minuteOfAudio();
  std::vector<float> at16(minute.size() / 3);
  for (size_t i = 0; i < at16.size(); ++i) at16[i] = minute[3 * i];
  const size_t steps = at16.size() / nrv::voice::SileroVad::kStep;
  std::vector<float> p(steps);
  nrv::voice::SileroVad vad(nrv::voice::speechModelPath());
  for (auto _ : state) vad.process(at16.data(), steps, p.data());
  state.counters["realtime"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModelMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
