// Endless room-tone noise for the clean-up chain, and the third-octave band
// centres in which the chain measures and equalises its spectral tilt.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nrv_voice/dsp/normal_noise.h"
#include "nrv_voice/dsp/real_fft.h"

namespace nrv::voice::clear_chain {

namespace room_tone {

// White Gaussian noise coloured by the measured room-tone filter, delivered
// in pieces of any size. Sample t of the stream is
//   sum_{j=0}^{M-1} filter[j] * n(t - j)   (n = the noise, 0 before the start):
// causal filtering without delay compensation, seamless across calls.
class Stream {
 public:
  // filter: the room tone's impulse response, not empty. The chain seeds the
  // noise with 13.
  Stream(std::vector<float> filter, NormalNoise noise);

  // The next `count` samples. count + filter length must be at least 3.
  std::vector<float> next(int64_t count);
  // Moves past the next `count` samples without making them. What their noise
  // would add to the filter length - 1 samples after them is left out, so
  // only a caller that reads none of those samples either may skip.
  void skip(int64_t count);

  int64_t taps() const { return static_cast<int64_t>(filter_.size()); }

 private:
  std::vector<float> filter_;
  NormalNoise noise_;
  // What the convolutions so far add to the samples still to come.
  std::vector<float> carry_;

  // One transform size per call, chosen from the piece size; the transform
  // and the filter's spectrum are kept while the size stays the same.
  std::unique_ptr<RealFFT> fft_;
  std::vector<float> filterRe_, filterIm_, re_, im_, work_;
};

}  // namespace room_tone

// The 25 third-octave band centres: 62.5 Hz, then 1000 * 2^(k/3) for
// k = -11 ... 12. Band c spans c / 2^(1/6) ... c * 2^(1/6).
const std::vector<double>& bandCentres();
inline constexpr double kThirdOctaveHalfWidth = 1.122462048309373;  // 2^(1/6)

}  // namespace nrv::voice::clear_chain
