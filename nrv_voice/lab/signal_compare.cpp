/*
 * Compares two signals by first lining them up in time and then measuring how their levels and
 * shapes differ. compareSignals gets the lag from an FFT cross-correlation, trims both views to
 * the shared stretch, and sums band powers frame by frame. The first signal alone decides which
 * frames count, so both sides are averaged over the same moments. The correlation, by contrast,
 * uses the whole shared stretch.
 */
#include "nrv_voice/lab/signal_compare.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "nrv_voice/chain/spectrogram.h"
#include "nrv_voice/dsp/real_fft.h"

namespace nrv::voice {

double roundTo(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double rounded = std::round(x * scale) / scale;
  // A small negative value rounds to -0, which a check line would print as "-0".
  return rounded == 0 ? 0.0 : rounded;
}

double correlation(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  if (n < 2) return 0;
  double sa = 0, sb = 0;
  for (size_t i = 0; i < n; ++i) {
    sa += a[i];
    sb += b[i];
  }
  const double ma = sa / static_cast<double>(n), mb = sb / static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  const double r = sab / std::sqrt(saa * sbb);
  return std::isfinite(r) ? r : 0.0;
}

int64_t signalLag(std::span<const float> a, std::span<const float> b) {
  const int64_t n = static_cast<int64_t>(std::min(a.size(), b.size()));
  const int64_t m = std::min(n, kLagSearchSamples);
  // At least twice m, so the zero padding keeps positive and negative lags from wrapping onto each
  // other. The full 480000 samples need 960000 points and get 1048576.
  int64_t f = 4;
  while (f < 2 * m) f *= 2;

  RealFFT fft(static_cast<int>(f));
  const size_t half = static_cast<size_t>(f / 2 + 1);
  std::vector<float> block(static_cast<size_t>(f), 0.0f);
  std::vector<float> are(half), aim(half), bre(half), bim(half);
  std::copy_n(a.begin(), m, block.begin());
  fft.forward(block, are, aim);
  std::fill(block.begin(), block.end(), 0.0f);
  std::copy_n(b.begin(), m, block.begin());
  fft.forward(block, bre, bim);

  // A · conj(B): the transform of the circular cross-correlation of a against b.
  for (size_t k = 0; k < half; ++k) {
    const float re = are[k] * bre[k] + aim[k] * bim[k];
    const float im = aim[k] * bre[k] - are[k] * bim[k];
    are[k] = re;
    aim[k] = im;
  }
  fft.inverse(are, aim, block);

  // The absolute value lets a polarity-inverted copy align as well. The strict comparison keeps
  // the lowest k on a tie, and leaves 0 for silence. The scale of the inverse does not matter,
  // only where the peak sits.
  int64_t p = 0;
  float best = std::abs(block[0]);
  for (int64_t k = 1; k < f; ++k) {
    const float v = std::abs(block[static_cast<size_t>(k)]);
    if (v > best) {
      best = v;
      p = k;
    }
  }
  // The upper half holds the negative lags: with f = 8, p = 7 means -1.
  return p < f / 2 ? p : p - f;
}

SignalComparison compareSignals(std::span<const float> a, std::span<const float> b) {
  SignalComparison result;
  result.lag = signalLag(a, b);
  auto drop = [](std::span<const float> x, int64_t count) {
    return count >= static_cast<int64_t>(x.size()) ? x.subspan(x.size()) : x.subspan(static_cast<size_t>(count));
  };
  // If a is b delayed by 480 samples, the lag is 480 and a loses its first 480. Only the views
  // move; no samples are copied.
  if (result.lag > 0) a = drop(a, result.lag);
  if (result.lag < 0) b = drop(b, -result.lag);
  const size_t n = std::min(a.size(), b.size());
  a = a.first(n);
  b = b.first(n);

  clear_chain::Spectrogram spectrogram(2048);
  std::array<clear_chain::BinRange, kCompareBands.size()> ranges;
  for (size_t i = 0; i < ranges.size(); ++i) ranges[i] = spectrogram.bins(kCompareBands[i].from, kCompareBands[i].to);

  using BandSums = std::array<double, kCompareBands.size()>;
  auto bandSums = [&](std::span<const float> power) {
    BandSums sums{};
    for (size_t i = 0; i < ranges.size(); ++i) {
      for (int k = ranges[i].lower; k < ranges[i].upper; ++k) sums[i] += power[static_cast<size_t>(k)];
    }
    return sums;
  };

  // Both views now have the same length, so frame l of pa and frame l of pb cover the same moment.
  const size_t frames = static_cast<size_t>(spectrogram.frameCount(static_cast<int64_t>(n)));
  std::vector<float> power(static_cast<size_t>(spectrogram.nfft / 2 + 1));
  std::vector<double> levels(frames);
  std::vector<BandSums> pa(frames), pb(frames);
  spectrogram.forEachPower(a, power, [&](int64_t l, std::span<const float> p) {
    double total = 0;
    for (float v : p) total += v;
    levels[static_cast<size_t>(l)] = 10 * std::log10(total + 1e-14);
    pa[static_cast<size_t>(l)] = bandSums(p);
  });
  spectrogram.forEachPower(b, power, [&](int64_t l, std::span<const float> p) { pb[static_cast<size_t>(l)] = bandSums(p); });

  // The loudest level among those that are numbers; a NaN takes no part.
  double loudest = -std::numeric_limits<double>::infinity();
  bool anyLevel = false;
  for (double level : levels) {
    if (std::isnan(level)) continue;
    if (!anyLevel || level > loudest) loudest = level;
    anyLevel = true;
  }

  BandSums sumA{}, sumB{};
  size_t selected = 0;
  if (anyLevel) {
    for (size_t l = 0; l < frames; ++l) {
      // Negated so that a frame with a NaN level is skipped as well.
      if (!(levels[l] > loudest - kCompareRangeDb)) continue;
      ++selected;
      for (size_t i = 0; i < sumA.size(); ++i) {
        sumA[i] += pa[l][i];
        sumB[i] += pb[l][i];
      }
    }
  }

  // Stays all zero when no frame was selected. Otherwise powers are averaged before the logarithm,
  // so loud frames weigh more: b at twice a's amplitude has four times the power, +6.02 dB. The
  // tiny constant makes a band that is empty on both sides come out as 0 dB.
  std::array<double, kCompareBands.size()> d{};
  if (selected > 0) {
    const double count = static_cast<double>(selected);
    for (size_t i = 0; i < d.size(); ++i)
      d[i] = 10 * std::log10(sumB[i] / count + 1e-20) - 10 * std::log10(sumA[i] / count + 1e-20);
  }
  double largest = 0;
  // Stops one short of the end to leave out the 12 to 16 kHz band, and works on the unrounded
  // differences.
  for (size_t i = 0; i + 1 < d.size(); ++i) largest = std::max(largest, std::abs(d[i]));
  for (size_t i = 0; i < d.size(); ++i) result.bandsDb[i] = roundTo(d[i], 2);
  result.maxAbsDb63HzTo12kHz = roundTo(largest, 2);
  result.correlation = correlation(a, b);
  return result;
}

json::Object comparisonJSON(const SignalComparison& comparison) {
  json::Array bands;
  // Keeps the order of kCompareBands, lowest band first; readers can tell the bands apart only by
  // position.
  for (double v : comparison.bandsDb) bands.emplace_back(v);
  return {{"bandsDb", std::move(bands)},
          {"correlation", comparison.correlation},
          {"lag", static_cast<long long>(comparison.lag)},
          {"maxAbsDb63HzTo12kHz", comparison.maxAbsDb63HzTo12kHz}};
}

}  // namespace nrv::voice
