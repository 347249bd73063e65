// The clean-up chain's short-time Fourier frame: one transform size, a
// periodic Hann window, a hop of a quarter of the size, frame l centred on
// sample l * hop, and the bin table in hertz at 48 kHz. Over a whole sample
// array it enumerates every frame's power spectrum (forEachPower) or analyses,
// applies per-bin gains and overlap-adds (apply).
//
// The streaming transform (streaming_stft.h) uses the same window, hop, frame
// layout and normalisation, so offline and streamed results agree to the bit.
// Samples, windows and spectra are 32-bit; accumulations are 64-bit; every
// operation runs in the order written here, without fused multiply-add.
//
// Not thread-safe: every frame reuses the transform's work buffers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nrv_voice/dsp/real_fft.h"
#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

// Bins lower ..< upper.
struct BinRange {
  int lower = 0;
  int upper = 0;
  int count() const { return upper - lower; }
  bool empty() const { return upper <= lower; }
  bool operator==(const BinRange&) const = default;
};

class Spectrogram {
 public:
  // nfft must be a power of two of at least 4 (anything else stops the program).
  explicit Spectrogram(int nfft);

  // ceil(n / hop) + 1 frames for n samples; 1 for an empty signal.
  int64_t frameCount(int64_t n) const;
  // The bins whose centres lie in [lo, hi); empty (at the first bin >= lo)
  // when hi <= lo.
  BinRange bins(double lo, double hi) const;

  // Calls body(l, power) for every frame l = 0 ..< frameCount(x.size()) in
  // order, power[k] = re[k]^2 + im[k]^2 of the normalised frame spectrum for
  // k = 0 ... nfft/2 (the caller's list, at least nfft/2 + 1 long; the body
  // must not keep it: the next frame overwrites it).
  template <typename Body>
  void forEachPower(std::span<const float> x, std::span<float> power, Body&& body);

  // Resynthesis with gain 10^(weights[k] * frameDb[l] / 20) on every bin with
  // weights[k] > 0; returns x.size() samples. weights: at least nfft/2 + 1
  // values; frameDb: at least frameCount(x.size()).
  std::vector<float> apply(std::span<const float> x, std::span<const double> weights,
                           std::span<const double> frameDb);

  const int nfft;
  const int hop;
  // 0.5 - 0.5 cos(2 pi i / nfft) in 64-bit, rounded to float.
  const std::vector<float> window;
  // Centre of bin k in hertz: k * (1 / (nfft * (1 / 48000))).
  const std::vector<double> frequencies;
  // Sum of the window in index order, in 32-bit.
  const float windowSum;

 private:
  // The normalised spectrum of frame l of x into re_, im_.
  void frameSpectrum(std::span<const float> x, int64_t l);

  RealFFT fft_;
  std::vector<float> segment_;
  std::vector<float> re_;
  std::vector<float> im_;
};

template <typename Body>
void Spectrogram::forEachPower(std::span<const float> x, std::span<float> power, Body&& body) {
  const int half = nfft / 2 + 1;
  NRV_REQUIRE(power.size() >= static_cast<size_t>(half), "power list shorter than the half spectrum");
  const int64_t frames = frameCount(static_cast<int64_t>(x.size()));
  for (int64_t l = 0; l < frames; ++l) {
    frameSpectrum(x, l);
    for (int k = 0; k < half; ++k) power[k] = re_[k] * re_[k] + im_[k] * im_[k];
    body(l, std::span<const float>(power.data(), static_cast<size_t>(half)));
  }
}

}  // namespace nrv::voice::clear_chain
