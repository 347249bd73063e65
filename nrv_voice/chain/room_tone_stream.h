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
//
// The noise is convolved in segments of segment() samples on a grid fixed at
// the stream's start (overlap-add through one small transform), and the noise
// value at t depends on t alone, so the samples come out the same, bit for
// bit, whatever the pieces they are asked for in.
class Stream {
 public:
  // filter: the room tone's impulse response, not empty. The chain seeds the
  // noise with 13.
  Stream(std::vector<float> filter, NormalNoise noise);

  // The next `count` samples.
  std::vector<float> next(int64_t count);
  // Moves past the next `count` samples. A segment whose samples are all
  // skipped is never made, so what its noise would add to the filter length
  // - 1 samples after it is left out: only a caller that reads none of those
  // samples either may skip. Samples further on are as if nothing was skipped.
  void skip(int64_t count);

  int64_t taps() const { return static_cast<int64_t>(filter_.size()); }
  // The length of the segments, which start at multiples of it.
  int64_t segment() const { return segment_; }

 private:
  // Adds segment done_'s filtered noise to acc_ and moves acc_ on by a segment.
  void convolveNext();
  // Moves acc_ on by a segment without adding to it.
  void shiftAccumulator();
  // The noise values at positions [from, from + count) into out.
  void noiseAt(int64_t from, int64_t count, float* out);

  std::vector<float> filter_;
  NormalNoise noise_;  // the noise as it stood at the start; never advanced
  int64_t segment_;
  std::unique_ptr<RealFFT> fft_;
  std::vector<float> filterRe_, filterIm_, re_, im_, work_, pairs_;
  // acc_ holds positions [done_ * segment_, done_ * segment_ + transform size):
  // what the segments before done_ add there. ready_ holds the finished
  // samples of segment done_ - 1.
  std::vector<float> acc_, ready_;
  int64_t done_ = 0;      // segments made or left out
  int64_t position_ = 0;  // the next sample asked for
  int64_t readEnd_ = 0;   // the end of the last piece read; segments from here on may be left out
};

}  // namespace room_tone

// The 25 third-octave band centres: 62.5 Hz, then 1000 * 2^(k/3) for
// k = -11 ... 12. Band c spans c / 2^(1/6) ... c * 2^(1/6).
const std::vector<double>& bandCentres();
inline constexpr double kThirdOctaveHalfWidth = 1.122462048309373;  // 2^(1/6)

}  // namespace nrv::voice::clear_chain
