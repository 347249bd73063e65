/*
 * Measures the processed signal's energy frame by frame and turns the resulting levels into a
 * smoothed gain plan. measureLevels streams the source through fill, optional tilt and mud
 * equaliser, and accumulateEnergy assigns the output to frames through a position carried across
 * calls. frameLevels converts those energies to decibels for levelGains, which makes two passes:
 * one forms a running speech level, the other follows it with a limited gain. Each pass has its
 * own activity threshold, taken from the loudest part of its data.
 */
#include "nrv_voice/chain/level_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nrv_voice/chain/dynamic_eq.h"
#include "nrv_voice/chain/speech_plan.h"
#include "nrv_voice/chain/streaming_fir.h"

namespace nrv::voice::clear_chain {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The median of the values above (largest - window), strictly; NaN when none.
template <typename T>
double medianNearTop(std::span<const T> values, T window) {
  // NaN fails each comparison and is skipped. Levels -20, -30 and -45 with a window of 20 keep the
  // first two and give -25. The window must be positive, or even the largest value is left out.
  T largest = -std::numeric_limits<T>::infinity();
  for (T v : values) {
    if (v > largest) largest = v;
  }
  std::vector<T> near;
  for (T v : values) {
    if (v > largest - window) near.push_back(v);
  }
  if (near.empty()) return kNaN;
  std::sort(near.begin(), near.end());
  // Interpolated between order statistics, in the arithmetic of T.
  const int64_t n = static_cast<int64_t>(near.size());
  const double r = 0.5 * static_cast<double>(n - 1);
  const int64_t i = static_cast<int64_t>(std::floor(r));
  const int64_t j = std::min(i + 1, n - 1);
  return near[i] + (near[j] - near[i]) * static_cast<T>(r - static_cast<double>(i));
}

// max(m - window, floor); NaN (nothing active) when m is.
double activity(double m, double window, double floor) {
  if (std::isnan(m)) return kNaN;
  return std::max(m - window, floor);
}

}  // namespace

void accumulateEnergy(std::span<const float> block, int64_t& position, std::vector<double>& energies) {
  const int64_t frames = static_cast<int64_t>(energies.size());
  for (float y : block) {
    const int64_t f = position / kFrameSamples;
    // Samples past the last whole frame still advance position but add no energy.
    if (f < frames) energies[f] += static_cast<double>(y) * static_cast<double>(y);
    ++position;
  }
}

std::vector<float> frameLevels(std::span<const double> energies) {
  std::vector<float> levels(energies.size());
  for (size_t f = 0; f < energies.size(); ++f) {
    // A constant 0.1 gives E = 4.8 and -20 dB. The small offset keeps digital silence at -140 dB
    // instead of minus infinity.
    levels[f] = static_cast<float>(10.0 * std::log10(energies[f] / 480.0 + 1e-14));
  }
  return levels;
}

std::vector<double> levelGains(std::span<const float> levels, const LevelSettings& s) {
  const int64_t n = static_cast<int64_t>(levels.size());
  if (n == 0) return {};
  const float m1 = static_cast<float>(medianNearTop<float>(levels, s.windowDb));
  // A NaN threshold makes the comparison below false for every frame, so none counts as active.
  const double t1 = std::isnan(m1) ? kNaN : static_cast<double>(std::max(m1 - s.windowDb, s.floorDb));

  // Mean level of the active frames, with a memory of levelMs.
  const double alpha = std::exp(-1.0 / (s.levelMs / 10.0));
  // -150 marks frames with no usable speech level; it lies below silence and, with the default
  // floor of -68, can never pass the second threshold.
  std::vector<double> gated(static_cast<size_t>(n), -150.0);
  double weight = 0.0, sum = 0.0;
  for (int64_t f = 0; f < n; ++f) {
    const double u = static_cast<double>(levels[f]) > t1 ? 1.0 : 0.0;
    weight = alpha * weight + (1.0 - alpha) * u;
    sum = alpha * sum + (1.0 - alpha) * static_cast<double>(levels[f]) * u;
    // Dividing by weight removes the start-up bias: a first active frame at -30 gives -30 at once.
    // In a pause both sums decay alike, so the level holds until weight reaches 1e-9, after about
    // 20 s from full weight at the default memory.
    if (weight > 1e-9) gated[f] = sum / weight;
  }

  // The gain at frame f is planned from the level lookahead frames later.
  const int64_t k = std::min<int64_t>(n, s.lookaheadMs / 10);
  std::vector<double> ahead(gated.begin() + k, gated.end());
  // Repeats the last level so that ahead keeps n entries; k never exceeds n, so short inputs work
  // too.
  ahead.insert(ahead.end(), static_cast<size_t>(k), gated[n - 1]);

  const double t2 = activity(medianNearTop<double>(ahead, static_cast<double>(s.windowDb)),
                             static_cast<double>(s.windowDb), static_cast<double>(s.floorDb));
  const double fall = std::exp(-1.0 / (s.fallMs / 10.0));
  const double rise = std::exp(-1.0 / (s.riseMs / 10.0));
  std::vector<double> gains(static_cast<size_t>(n));
  double current = 0.0;
  bool first = true;
  for (int64_t f = 0; f < n; ++f) {
    if (t2 < ahead[f]) {
      // A level of -40 asks for +22 dB; -60 would ask for +42 and is limited to +30.
      const double target = std::min(std::max(s.targetDb - ahead[f], s.minGainDb), s.maxGainDb);
      // The first active frame starts at its target instead of gliding there from 0.
      const double previous = first ? target : current;
      // By default a falling gain covers about 1.2 percent of the distance per frame, a rising one
      // about 0.5 percent.
      const double beta = target < previous ? fall : rise;
      current = previous * beta + target * (1.0 - beta);
      first = false;
    }
    // Inactive frames repeat the last gain, which is 0 before the first active one.
    gains[f] = current;
  }
  return gains;
}

std::vector<double> measureLevels(const SourceInputs& sources, const FillInputs& fill,
                                  const std::optional<std::vector<float>>& tiltTaps, int64_t count,
                                  const Progress& progress) {
  SourceBlocks blocks(sources);
  Filler filler = fill.make();
  std::optional<StreamingFIR> tilt;
  if (tiltTaps) tilt.emplace(*tiltTaps, count);
  StreamingDynamicEq mud(DynamicEq::mud(), count);
  std::vector<double> energies(static_cast<size_t>(count / kFrameSamples), 0.0);
  int64_t position = 0;
  for (int64_t b = 0; b < count; b += kBlockSamples) {
    const int64_t n = std::min(kBlockSamples, count - b);
    std::vector<float> x = filler.overlay(blocks.next(b, n), b);
    if (tilt) x = tilt->push(x);
    // The stages hold samples back, so position, not b, tells which frame the output belongs to.
    accumulateEnergy(mud.push(x), position, energies);
    if (progress) progress(0.5 + 0.2 * static_cast<double>(b + n) / static_cast<double>(count));
  }
  // The order matters: the tilt filter's tail must pass through the equaliser before the equaliser
  // itself is finished.
  std::vector<float> rest = tilt ? tilt->finish() : std::vector<float>{};
  std::vector<float> y = mud.push(rest);
  std::vector<float> last = mud.finish();
  y.insert(y.end(), last.begin(), last.end());
  accumulateEnergy(y, position, energies);
  return energies;
}

}  // namespace nrv::voice::clear_chain
