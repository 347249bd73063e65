// A long linear-phase FIR filter (the chain's 4097-tap equaliser) applied to
// a signal of known length that arrives in pieces, by FFT block convolution
// with overlap carry. The output is delay-compensated and exactly `length`
// samples: over all calls the same samples as convolveFFT over the whole
// signal, output t = sum_j taps[j] x[t + (m - 1)/2 - j] with x = 0 outside
// what was pushed. Output lags the input by up to one block plus half the
// filter. No allocation per block once running.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nrv_voice/dsp/real_fft.h"

namespace nrv::voice::clear_chain {

class StreamingFIR {
 public:
  // taps: not empty.
  StreamingFIR(std::span<const float> taps, int64_t length);

  // Convolves every complete block and returns the output released by this
  // call (possibly none).
  std::vector<float> push(std::span<const float> samples);
  // Convolves what is left, releases the carry and completes the output to
  // `length` samples. The object is spent afterwards.
  std::vector<float> finish();

  int64_t taps() const { return m_; }
  int transformSize() const { return size_; }
  int64_t blockLength() const { return block_; }
  int64_t delay() const { return (m_ - 1) / 2; }

 private:
  // Convolves the piece in buffer_[0 ..< count] (count <= block), appends
  // its output to `out` and carries the rest.
  void convolve(int64_t count, std::vector<float>& out);
  void trim(std::vector<float>& result);

  const int64_t m_;
  const int size_;       // smallest power of two >= 4 m
  const int64_t block_;  // size - m + 1 input samples per transform
  RealFFT fft_;
  std::vector<float> hr_, hi_;  // the filter's spectrum
  std::vector<float> pending_;  // input not yet convolved
  std::vector<float> tail_;     // m - 1 samples carried into what follows
  int64_t skip_;                // output still to drop at the front
  const int64_t length_;
  int64_t emitted_ = 0;
  std::vector<float> buffer_, xr_, xi_;
};

}  // namespace nrv::voice::clear_chain
