/*
 * Measures the spectrum of the filled signal in bands and designs a filter that tilts it towards a
 * fixed target. measureBands streams blocks through an analysis-only transform, and bandFrame
 * appends one level and one row of band energies per frame. tiltEqualiser averages the loud
 * frames, compares them with the target relative to the pivot band, fits a straight line to the
 * differences and turns that line into taps. Energies are stored frame by frame, so the band count
 * passed in must match the one measured with.
 */
#include "nrv_voice/chain/tilt_eq.h"

#include <algorithm>
#include <cmath>

#include "nrv_voice/chain/filters.h"
#include "nrv_voice/chain/room_tone_stream.h"
#include "nrv_voice/chain/streaming_stft.h"
#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

namespace {
constexpr int kPivot = 12;  // the 1 kHz band
}  // namespace

const std::array<double, kBandCount>& targetSpectrumDb() {
  static const std::array<double, kBandCount> target = {
      -15.3, -1.3, 4.6,  5.9,  4.7,  7.7,  6.7,  6.0,  6.2,   8.2,   6.9,   4.3,   2.0,
      2.0,   -0.2, -4.3, -3.9, -6.9, -8.2, -7.3, -8.9, -7.8, -12.1, -20.0, -29.1};
  return target;
}

// A range is empty when no bin centre falls inside the band; its energy is then 0.
std::vector<BinRange> bandBins(const Spectrogram& spectrogram) {
  std::vector<BinRange> bins;
  for (double c : bandCentres()) bins.push_back(spectrogram.bins(c / kThirdOctaveHalfWidth, c * kThirdOctaveHalfWidth));
  return bins;
}

namespace {

// powerAt(k): the 32-bit power of bin k; bins 0 ..< bins.
template <typename PowerAt>
void measureFrame(size_t bins, PowerAt&& powerAt, std::span<const BinRange> bands, BandMeasurements& into) {
  double total = 0.0;
  for (size_t k = 0; k < bins; ++k) total += powerAt(k);
  into.levels.push_back(static_cast<float>(10.0 * std::log10(total + 1e-14)));
  for (const BinRange& band : bands) {
    double sum = 0.0;
    for (int k = band.lower; k < band.upper; ++k) sum += powerAt(static_cast<size_t>(k));
    into.energies.push_back(sum);
  }
}

}  // namespace

void bandFrame(std::span<const float> re, std::span<const float> im, std::span<const BinRange> bands,
               BandMeasurements& into) {
  // The float return type rounds each power to 32 bits before it is added to the 64-bit sums.
  measureFrame(re.size(), [&](size_t k) -> float { return re[k] * re[k] + im[k] * im[k]; }, bands, into);
}

void bandFrame(std::span<const float> power, std::span<const BinRange> bands, BandMeasurements& into) {
  measureFrame(power.size(), [&](size_t k) -> float { return power[k]; }, bands, into);
}

BandMeasurements measureBands(const SourceInputs& sources, const FillInputs& fill, int64_t count,
                              const Progress& progress) {
  SourceBlocks blocks(sources);
  Filler filler = fill.make();
  StreamingSTFT stft(kBandTransformSize, count, false);
  const std::vector<BinRange> bands = bandBins(stft.spectrogram());
  BandMeasurements result;
  result.levels.reserve(static_cast<size_t>(stft.frames()));
  result.energies.reserve(static_cast<size_t>(stft.frames() * kBandCount));
  auto body = [&](int64_t, std::span<float> re, std::span<float> im) { bandFrame(re, im, bands, result); };
  // Blocks are requested in increasing order without gaps, the last one possibly shorter. With a
  // count of 0 the loop and its division are skipped, and finish still measures the single frame
  // of an empty signal.
  for (int64_t b = 0; b < count; b += kBlockSamples) {
    const int64_t n = std::min(kBlockSamples, count - b);
    stft.push(filler.overlay(blocks.next(b, n), b), body);
    // This pass moves the progress value from 0.35 to 0.5.
    if (progress) progress(0.35 + 0.15 * static_cast<double>(b + n) / static_cast<double>(count));
  }
  stft.finish(body);
  return result;
}

std::vector<double> bandCorrection(std::span<const double> target, std::span<const double> measured) {
  std::vector<double> w(std::min(target.size(), measured.size()));
  // A band 20 dB short of its target is raised by 12 at most, and one 20 dB over is lowered by 15,
  // so one extreme band cannot dominate the line fit.
  for (size_t j = 0; j < w.size(); ++j) w[j] = std::min(std::max(target[j] - measured[j], -15.0), 12.0);
  return w;
}

Tilt tiltEqualiser(std::span<const float> levels, std::span<const double> energies, int bands,
                   double withinDb, double strength) {
  NRV_REQUIRE(bands > kPivot && bands <= kBandCount, "the tilt needs 13 to 25 bands");
  const int64_t frames = static_cast<int64_t>(levels.size());
  NRV_REQUIRE(static_cast<int64_t>(energies.size()) >= frames * bands, "band energies missing");
  float loudest = -140.0f;
  bool any = false;
  for (float v : levels) {
    // The first number replaces the starting -140 even if it is lower, and NaN levels are passed
    // over.
    if (!std::isnan(v) && (!any || v > loudest)) {
      loudest = v;
      any = true;
    }
  }
  std::vector<int64_t> loud;
  for (int64_t t = 0; t < frames; ++t) {
    if (static_cast<double>(levels[t]) > static_cast<double>(loudest) - withinDb) loud.push_back(t);
  }
  // This happens with no frames, with only NaN levels, or when withinDb is not positive, since the
  // comparison is strict. The returned Tilt then has no taps.
  if (loud.empty()) return {};

  std::vector<double> level(static_cast<size_t>(bands));
  for (int j = 0; j < bands; ++j) {
    double sum = 0.0;
    for (int64_t t : loud) sum += energies[t * bands + j];
    // Powers are averaged before the logarithm, so louder frames weigh more than in a mean of
    // decibels. The 1e-20 puts an empty band at -200 dB.
    level[j] = 10.0 * std::log10(sum / static_cast<double>(loud.size()) + 1e-20);
  }
  std::vector<double> rel(static_cast<size_t>(bands));
  for (int j = 0; j < bands; ++j) rel[j] = level[j] - level[kPivot];
  const std::array<double, kBandCount>& target = targetSpectrumDb();
  // For fewer than 25 bands the target is cut to the measured length.
  const std::vector<double> w = bandCorrection(target, rel);
  const int b = static_cast<int>(w.size());

  // Least-squares line through the corrections over the band index.
  double xSum = 0.0, wSum = 0.0;
  for (int j = 0; j < b; ++j) {
    xSum += j;
    wSum += w[j];
  }
  const double xMean = xSum / b, wMean = wSum / b;
  double covariance = 0.0, variance = 0.0;
  for (int j = 0; j < b; ++j) {
    covariance += (j - xMean) * (w[j] - wMean);
    variance += (j - xMean) * (j - xMean);
  }
  // At least 13 distinct indices are in use, so the variance cannot be zero; for 25 bands it is
  // 1300.
  const double slope = covariance / variance;
  std::vector<double> line(static_cast<size_t>(b));
  for (int j = 0; j < b; ++j) line[j] = strength * (wMean + slope * (j - xMean));
  Tilt result;
  result.tiltDb.resize(static_cast<size_t>(b));
  // The mean cancels here, leaving strength * slope * (j - 12). With slope -0.5 and strength 0.5,
  // band 0 gets +3 dB, band 24 gets -3 dB and the pivot stays at 0.
  for (int j = 0; j < b; ++j) result.tiltDb[j] = line[j] - line[kPivot];

  const std::vector<double>& centres = bandCentres();
  // Frequencies are fractions of 24 kHz, half the sample rate. The points at 0 and 1 repeat the
  // outermost band gains, so the response is held level beyond the bands instead of following the
  // slope further.
  std::vector<double> frequencies = {0.0}, gains = {std::pow(10.0, result.tiltDb[0] / 20.0)};
  for (int j = 0; j < b; ++j) {
    frequencies.push_back(centres[j] / 24000.0);
    gains.push_back(std::pow(10.0, result.tiltDb[j] / 20.0));
  }
  frequencies.push_back(1.0);
  gains.push_back(std::pow(10.0, result.tiltDb[b - 1] / 20.0));
  result.taps = designFIR(kTiltTaps, frequencies, gains);
  return result;
}

}  // namespace nrv::voice::clear_chain
