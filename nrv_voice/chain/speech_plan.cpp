/*
 * Turns per-frame measurements into the mask of frames to keep. planSpeech derives one gain from
 * the peak, converts energies and peaks to decibels at that gain and passes them to speechPlan,
 * which gets its thresholds from quietThreshold, marks and widens loud stretches, then applies the
 * gate. Pause skipping is cleared last, so a skipped frame still takes part in the thresholds and
 * in gap closing.
 */
#include "nrv_voice/chain/speech_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nrv_voice/chain/filters.h"
#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

namespace {

// The largest value that is a number; -infinity when there is none.
float largest(std::span<const float> values) {
  float m = -std::numeric_limits<float>::infinity();
  for (float v : values) {
    if (v > m) m = v;
  }
  return m;
}

constexpr int64_t kSegmentFrames = 1500;  // 15 s
constexpr float kMostLenientDb = 24.0f;
constexpr int kDilationWidth = 61;      // 30 frames either side
// Gaps are measured after dilation has taken 30 frames from each side, so 39 remaining frames mean
// up to 99 frames between two loud ones.
constexpr int64_t kLongestClosedGap = 39;

}  // namespace

// A loud median of -20 dB gives -50; one of -10 would give -40 and is held at -45, and one of -50
// would give -80 and is raised to -75. With no usable number in the list, nothing passes the 20 dB
// test and the result is -75.
float quietThreshold(std::span<const float> levels) {
  if (levels.empty()) return -60.0f;
  const float m = largest(levels);
  std::vector<float> loud;
  for (float v : levels) {
    if (v > m - 20.0f) loud.push_back(v);
  }
  float c = -75.0f;
  if (!loud.empty()) {
    std::sort(loud.begin(), loud.end());
    c = percentile(loud, 50) - 30.0f;
  }
  if (c < -75.0f || std::isnan(c)) c = -75.0f;
  return std::min(c, -45.0f);
}

Mask speechPlan(std::span<const float> levels, const Mask& gate,
                std::optional<std::span<const float>> peaks) {
  const int64_t n = static_cast<int64_t>(levels.size());
  std::vector<float> threshold(levels.size(), quietThreshold(levels));

  if (peaks && static_cast<int64_t>(peaks->size()) >= n && n >= 1) {
    const std::span<const float> p = peaks->first(static_cast<size_t>(n));
    const float loudest = largest(p);
    std::vector<float> shifted;
    for (int64_t begin = 0; begin < n; begin += kSegmentFrames) {
      const int64_t end = std::min(begin + kSegmentFrames, n);
      const size_t first = static_cast<size_t>(begin), size = static_cast<size_t>(end - begin);
      // If neither the take nor the segment holds a number, this is -infinity minus -infinity, a
      // NaN; the comparison below is then false and the offset becomes 0.
      const float below = loudest - largest(p.subspan(first, size));
      const float e = below >= 0.0f ? std::min(below, kMostLenientDb) : 0.0f;
      shifted.assign(levels.begin() + begin, levels.begin() + end);
      for (float& v : shifted) v = v + e;
      // Shifting up and back leaves median minus 30 as it was and only moves the limits to [-75 -
      // e, -45 - e]. With e = 10 and a loud median of -50, the shifted threshold is -70 and the
      // result -80, where the unshifted limit would have stopped at -75.
      const float t = quietThreshold(shifted) - e;
      std::fill(threshold.begin() + begin, threshold.begin() + end, t);
    }
  }

  Mask loud(levels.size());
  for (int64_t i = 0; i < n; ++i) loud[i] = threshold[i] < levels[i];
  Mask marked = dilate(loud, kDilationWidth);
  for (const Run& run : runs(marked)) {
    // Only gaps with marked frames on both sides are closed; silence touching the start or end
    // stays out.
    if (!run.value && run.start >= 1 && run.end - run.start <= kLongestClosedGap && run.end < n) {
      std::fill(marked.begin() + run.start, marked.begin() + run.end, true);
    }
  }

  const size_t size = std::min(gate.size(), levels.size());
  Mask plan(size);
  // The gate comes after widening and gap closing, so neither can bring back a frame it rejects.
  for (size_t i = 0; i < size; ++i) plan[i] = gate[i] && marked[i];
  return plan;
}

SpeechPlan planSpeech(float peak, std::span<const float> framePeaks, std::vector<double> energies,
                      Mask gate, const Mask& pauseSkip) {
  NRV_REQUIRE(framePeaks.size() == energies.size() && gate.size() == energies.size(),
              "a speech plan needs one peak, energy and gate value per frame");
  const size_t frames = energies.size();
  SpeechPlan plan;
  // A peak of 0.25 gives a gain of about 2.005, which puts it at 0.501. The 1e-12 keeps the
  // logarithm finite for a silent take.
  plan.gain = static_cast<float>(
      std::pow(10.0, (-6.0 - 20.0 * std::log10(static_cast<double>(peak) + 1e-12)) / 20.0));
  const double g = plan.gain;
  plan.levels.resize(frames);
  plan.peakLevels.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    // The gain is squared because energies are sums of squares. The added 1e-14 makes a silent
    // frame read -140 dB rather than -infinity.
    plan.levels[f] = static_cast<float>(
        10.0 * std::log10(g * g * (energies[f] / static_cast<double>(kFrameSamples)) + 1e-14));
    const float scaled = plan.gain * framePeaks[f];
    plan.peakLevels[f] = static_cast<float>(20.0 * std::log10(static_cast<double>(scaled) + 1e-12));
  }
  plan.mask = speechPlan(plan.levels, gate, std::span<const float>(plan.peakLevels));
  const size_t skipped = std::min(pauseSkip.size(), frames);
  for (size_t f = 0; f < skipped; ++f) {
    if (pauseSkip[f]) plan.mask[f] = false;
  }
  const auto keptFrames = std::count(plan.mask.begin(), plan.mask.end(), true);
  plan.kept = frames == 0 ? 0.0 : static_cast<double>(keptFrames) / static_cast<double>(frames);
  plan.energies = std::move(energies);
  plan.gate = std::move(gate);
  return plan;
}

}  // namespace nrv::voice::clear_chain
