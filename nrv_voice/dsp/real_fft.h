// The voice tool's one transform between real sample blocks and their half
// spectra, of a fixed power-of-two size n chosen at creation.
//
// Conventions everything spectral relies on:
//   forward  X[k] = sum_j x[j] e^(-2 pi i jk/n) for k = 0 ... n/2, plain and
//            unnormalised, with im[0] = im[n/2] = 0;
//   inverse  x[j] = (1/n) (re[0] + re[n/2] (-1)^j
//                         + 2 sum_{k=1}^{n/2-1} (re[k] cos(2 pi jk/n) - im[k] sin(2 pi jk/n))),
//            ignoring im[0] and im[n/2]; inverse(forward(x)) = x up to rounding.
// Spectra are split: n/2 + 1 real parts and n/2 + 1 imaginary parts.
//
// Backed by FFTW single precision. Plans are made once per size for the whole
// process with FFTW_ESTIMATE, so every run (and every object of one size) gives
// the same numbers; each object owns aligned work buffers, so a transform never
// allocates. An object is not thread-safe: every user owns its own.
#pragma once

#include <span>

namespace nrv::voice {

class RealFFT {
 public:
  // n below 4 or not a power of two stops the program.
  explicit RealFFT(int n);
  ~RealFFT();
  RealFFT(const RealFFT&) = delete;
  RealFFT& operator=(const RealFFT&) = delete;

  int size() const { return n_; }
  int log2n() const { return log2n_; }

  // x: at least n samples; re, im: at least n/2 + 1 values (only the first
  // n/2 + 1 are written).
  void forward(std::span<const float> x, std::span<float> re, std::span<float> im);
  // re, im: at least n/2 + 1 values; x: at least n samples (the first n are
  // written).
  void inverse(std::span<const float> re, std::span<const float> im, std::span<float> x);

 private:
  struct Plans;

  int n_;
  int log2n_;
  const Plans* plans_;
  // FFTW-aligned work buffers: a real block of n samples (used when a
  // caller's block is not aligned as FFTW needs) and the interleaved half
  // spectrum (n/2 + 1 complex values).
  float* block_;
  float* spectrum_;
};

}  // namespace nrv::voice
