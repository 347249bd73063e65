/*
 * Checks a real-input FFT against signals with known spectra, a directly summed DFT and its own
 * round trip. One object serves both directions for one size n: forward fills n/2 + 1 real and
 * imaginary bins without scaling, and inverse divides by n, so the pair returns the input. The
 * tests share a seeded noise source and a helper that allocates the bins.
 */
#include "nrv_voice/dsp/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "nrv_voice/dsp/normal_noise.h"

namespace nrv::voice {
namespace {

std::vector<float> noise(int n, uint64_t seed) {
  NormalNoise g(seed);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = static_cast<float>(g.next());
  return x;
}

struct Spectrum {
  std::vector<float> re, im;
};

Spectrum forwardOf(RealFFT& fft, const std::vector<float>& x) {
  int half = fft.size() / 2 + 1;
  // Bins start at -9, not 0, so one that forward leaves unwritten fails the checks instead of
  // passing as an expected zero.
  Spectrum s{std::vector<float>(half, -9.0f), std::vector<float>(half, -9.0f)};
  fft.forward(x, s.re, s.im);
  return s;
}

TEST(RealFFT, ImpulseOnesAndAlternatingBlocks) {
  for (int n : {4, 8, 1024}) {
    SCOPED_TRACE(n);
    RealFFT fft(n);
    std::vector<float> impulse(n, 0.0f), ones(n, 1.0f), alternating(n);
    impulse[0] = 1.0f;
    // 1, -1, 1, -1 is a cosine at half the sample rate, so its whole sum n lands in the last bin,
    // n / 2.
    for (int j = 0; j < n; ++j) alternating[j] = j % 2 == 0 ? 1.0f : -1.0f;

    Spectrum s = forwardOf(fft, impulse);
    for (int k = 0; k <= n / 2; ++k) {
      EXPECT_FLOAT_EQ(s.re[k], 1.0f) << k;
      EXPECT_EQ(s.im[k], 0.0f) << k;
    }
    s = forwardOf(fft, ones);
    EXPECT_FLOAT_EQ(s.re[0], static_cast<float>(n));
    for (int k = 1; k <= n / 2; ++k) EXPECT_NEAR(s.re[k], 0.0f, 1e-4) << k;
    s = forwardOf(fft, alternating);
    EXPECT_FLOAT_EQ(s.re[n / 2], static_cast<float>(n));
    for (int k = 0; k < n / 2; ++k) EXPECT_NEAR(s.re[k], 0.0f, 1e-4) << k;
    for (int k = 0; k <= n / 2; ++k) EXPECT_NEAR(s.im[k], 0.0f, 1e-4) << k;
  }
}

TEST(RealFFT, ForwardIsThePlainDftAndInverseItsInverse) {
  const int n = 64;
  RealFFT fft(n);
  std::vector<float> x = noise(n, 3);
  Spectrum s = forwardOf(fft, x);
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0, im = 0;
    for (int j = 0; j < n; ++j) {
      // The remainder keeps the angle below one full turn: j = 63, k = 32 gives 2016 % 64 = 32, an
      // angle of pi rather than 63 pi.
      double a = 2 * std::numbers::pi * ((j * k) % n) / n;
      re += x[j] * std::cos(a);
      // Subtracting the sine fixes the sign convention to exp(-i a); adding it would give the
      // conjugate spectrum.
      im -= x[j] * std::sin(a);
    }
    EXPECT_NEAR(s.re[k], re, 1e-4) << k;
    EXPECT_NEAR(s.im[k], im, 1e-4) << k;
  }
  std::vector<float> back(n);
  fft.inverse(s.re, s.im, back);
  for (int j = 0; j < n; ++j) EXPECT_NEAR(back[j], x[j], 1e-5) << j;
}

TEST(RealFFT, InverseRoundTripAtChainSizes) {
  for (int n : {256, 4096, 32768}) {
    RealFFT fft(n);
    std::vector<float> x = noise(n, static_cast<uint64_t>(n)), back(n);
    Spectrum s = forwardOf(fft, x);
    fft.inverse(s.re, s.im, back);
    double worst = 0;
    for (int j = 0; j < n; ++j) worst = std::max(worst, std::fabs(double(back[j]) - x[j]));
    EXPECT_LT(worst, 1e-5) << n;
  }
}

TEST(RealFFT, InverseIgnoresTheImaginaryPartsOfDcAndNyquist) {
  const int n = 16;
  RealFFT fft(n);
  std::vector<float> re(n / 2 + 1, 0.0f), im(n / 2 + 1, 0.0f), x(n);
  // A DC bin of 16 over n = 16 gives a constant 1; the 5 and -7 set below must not change that.
  re[0] = n;
  im[0] = 5.0f;
  im[n / 2] = -7.0f;
  fft.inverse(re, im, x);
  for (float v : x) EXPECT_FLOAT_EQ(v, 1.0f);
  // The caller's spectrum is left as it was.
  EXPECT_EQ(im[0], 5.0f);
}

TEST(RealFFT, SameNumbersWhateverTheBufferAlignment) {
  const int n = 1024;
  RealFFT a(n), b(n);
  std::vector<float> x = noise(n, 9);
  // One float further in: no longer SIMD-aligned for FFTW.
  std::vector<float> shifted(n + 1), re(n / 2 + 2), im(n / 2 + 2), out(n + 1), out2(n);
  std::copy(x.begin(), x.end(), shifted.begin() + 1);
  Spectrum s = forwardOf(a, x);
  b.forward(std::span(shifted).subspan(1), std::span(re).subspan(1), std::span(im).subspan(1));
  // Compared without tolerance. Bin k sits at k + 1 in the shifted buffers, which hold 514 floats
  // for 513 bins.
  for (int k = 0; k <= n / 2; ++k) {
    ASSERT_EQ(s.re[k], re[k + 1]) << k;
    ASSERT_EQ(s.im[k], im[k + 1]) << k;
  }
  a.inverse(s.re, s.im, out2);
  b.inverse(s.re, s.im, std::span(out).subspan(1));
  for (int j = 0; j < n; ++j) ASSERT_EQ(out2[j], out[j + 1]) << j;
}

TEST(RealFFTDeathTest, SizesThatAreNotPowersOfTwoOfAtLeastFourStop) {
  // 2 is a power of two but too small.
  for (int n : {2, 3, 6, 1000, 0, -4}) {
    EXPECT_DEATH(RealFFT{n}, "power of two") << n;
  }
}

}  // namespace
}  // namespace nrv::voice
