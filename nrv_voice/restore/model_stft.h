// The restoration network's own spectra: 48 kHz samples into the complex
// spectrogram the network reads, and the network's spectrogram back into two
// half-frame sample arrays that the restorer overlap-adds.
//
// Frames are 1920 samples (40 ms) at a hop of 960 (20 ms), windowed by the
// square root of a periodic Hann window, 961 bins of 25 Hz. Both directions
// are plain matrix products with two fixed kernels (no FFT); the 1/sqrt(960)
// scaling and the synthesis sum over bins 0 ... 960, each with weight 1, are
// part of the network's definition:
//   kr[k][a] = w(a) cos θ(k, a) / sqrt(960),  ki[k][a] = w(a) (sin θ(k, a) / -sqrt(960)),
//   w(a) = sqrt(0.5 - 0.5 cos(2π a / 1920)),  θ(k, a) = 2π ((k a) mod 1920) / 1920.
// The squared window sums to 1 at the hop, so forward, inverse and
// overlap-add return the input plus, for each of the two frames covering a
// sample, w(a) (Z0 + (-1)^a Z960) / 1920, where Z0 and Z960 are the sums of
// the frame's windowed samples without and with alternating signs: the
// identity for signals without DC or Nyquist content.
#pragma once

#include <span>
#include <utility>

#include "nrv_voice/compute/array.h"

namespace nrv::voice {

class ModelSTFT {
 public:
  static constexpr int kFrame = 1920;
  static constexpr int kHop = 960;
  static constexpr int kBins = 961;

  // Builds both kernels (in double precision, each entry rounded to float32
  // once), so no transform pays for them.
  ModelSTFT();

  // [1, 961, T, 2] (bins, frames, real and imaginary) with T = count / 960 - 1
  // frames; frame t covers samples 960 t ..< 960 t + 1920, and the samples past
  // the last whole hop are ignored. Fewer than 1920 samples give no frame.
  compute::Array forward(std::span<const float> samples) const;

  // spectrogram: [961, T, 2]. Returns the first and the second half of every
  // synthesised frame, each [T, 960]; samples 960 t ..< 960 t + 960 of the
  // signal are first[t] + second[t - 1].
  std::pair<compute::Array, compute::Array> inverse(const compute::Array& spectrogram) const;

  const compute::Array& kr() const { return kr_; }  // [961, 1920]
  const compute::Array& ki() const { return ki_; }  // [961, 1920]

 private:
  compute::Array kr_;
  compute::Array ki_;
};

}  // namespace nrv::voice
