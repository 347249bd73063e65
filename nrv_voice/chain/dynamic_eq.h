// Dynamic equalisers: frame by frame, how loud one band is against a
// reference (another band, or the whole spectrum); when the difference
// exceeds the allowed value, a wider band with soft log-frequency edges is cut
// by a smoothed amount in dB. The chain runs two: the de-esser and the mud cut.
//
// Per frame, on the normalised spectrum:
//   E = sum of 32-bit powers over the band in 64-bit + 1e-14, L = float(10 log10 E)
//   excess = (1 - 1/ratio) ((L_det - L_ref) - allowedDb)
//   cut = excess limited to [0, maxCutDb]
//   state = state c - cut (1 - c), c = attack while the cut deepens, else release
//   bin k scaled by float(10^(state weights[k] / 20)) where weights[k] > 0.
// StreamingDynamicEq runs this law inside a StreamingSTFT; the whole-array form
// (frameTargets, smoothTargets, then Spectrogram::apply with binWeights) gives
// the same samples, bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nrv_voice/chain/spectrogram.h"
#include "nrv_voice/chain/streaming_stft.h"

namespace nrv::voice::clear_chain {

struct DynamicEq {
  using Band = std::pair<double, double>;  // low Hz, high Hz

  int size;                        // transform size (hop size/4)
  Band detector;                   // band whose energy is watched
  std::optional<Band> reference;   // compared with; absent: the whole spectrum
  double allowedDb;                // allowed level of detector over reference
  double ratio;                    // the excess is scaled by 1 - 1/ratio
  double maxCutDb;                 // largest cut (positive)
  Band cut;                        // band that is cut
  double taperOctaves;             // ramp width at each edge of the cut band
  double attackMs;                 // time constant while the cut deepens
  double releaseMs;                // time constant while the cut recovers

  // 1024; 5-9 kHz against everything; -23 dB, ratio 4, at most 8 dB over
  // 3.5-12.5 kHz with 0.3-octave edges; 1 ms / 50 ms.
  static DynamicEq deEsser();
  // 2048; 250-500 Hz against 1-4 kHz; 7.5 dB, a hard cap (ratio the greatest
  // double), at most 4 dB over 200-650 Hz with 0.4-octave edges; 15 ms / 80 ms.
  static DynamicEq mud();

  // Smoothing coefficients: exp(-1 / time constant in frames), at most e^-1.
  double attack() const;
  double release() const;
  // Share of the cut per bin, 0 ... 1, for bins 0 ... size/2.
  std::vector<double> binWeights() const;
  BinRange detectorBins(const Spectrogram& spectrogram) const;
  BinRange referenceBins(const Spectrogram& spectrogram) const;

  // The cut in dB (>= 0) that a frame's power spectrum asks for.
  double cutDb(std::span<const float> power, BinRange det, BinRange ref) const;
  // Another form of the same: from the spectrum, the powers formed on the fly.
  double cutDb(std::span<const float> re, std::span<const float> im, BinRange det, BinRange ref) const;

  // Whole-array form, step by step: the target -cut of every frame of x
  // (Spectrogram of `size`), the targets smoothed in frame order from 0, and
  // those states are the frameDb of Spectrogram::apply with binWeights().
  std::vector<double> frameTargets(std::span<const float> x) const;
  std::vector<double> smoothTargets(std::span<const double> targets) const;
  std::vector<float> applyWhole(std::span<const float> x) const;

 private:
  // From the two band energies (1e-14 already added).
  double cutFromEnergies(double detector, double reference) const;
};

class StreamingDynamicEq {
 public:
  StreamingDynamicEq(const DynamicEq& eq, int64_t length);

  // Returns the samples released; over all calls exactly `length` samples,
  // aligned with the input.
  std::vector<float> push(std::span<const float> samples);
  std::vector<float> finish();

  // The gain now applied, in dB (0 or negative).
  double state() const { return state_; }
  double attack() const { return attack_; }
  double release() const { return release_; }
  const std::vector<double>& weights() const { return weights_; }

 private:
  void frameGain(std::span<float> re, std::span<float> im);

  StreamingSTFT stft_;
  DynamicEq eq_;
  BinRange det_;
  BinRange ref_;
  std::vector<double> weights_;
  std::vector<int> weighted_;  // bins with weights_ > 0
  double attack_;
  double release_;
  double state_ = 0.0;
};

}  // namespace nrv::voice::clear_chain
