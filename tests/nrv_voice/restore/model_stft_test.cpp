/*
 * Checks the forward and inverse transforms against formulas worked out in double precision.
 * Frames of 1920 samples advance by 960, and the same window is applied on the way in and on the
 * way out. The inverse returns the two halves of each frame separately, so the signal appears only
 * after the second half of one frame is added to the first half of the next. The tests share one
 * ModelSTFT, which lives as long as the suite.
 */
#include "nrv_voice/restore/model_stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "nrv_voice/dsp/normal_noise.h"

namespace nrv::voice {
namespace {

using namespace compute;

// Square root of a periodic Hann window. Applied twice it gives the Hann window itself, and
// window(i)² + window(960 + i)² = 1, so two overlapping frames add up to the input.
double window(int a) { return std::sqrt(0.5 - 0.5 * std::cos(2 * std::numbers::pi * a / 1920)); }

// Element [k][t][part] of a [1, 961, T, 2] or [961, T, 2] spectrogram.
float at(const std::vector<float>& values, int64_t frames, int k, int64_t t, int part) {
  // The leading 1 of the larger shape does not move any element. For 3 frames, bin 2, frame 1,
  // real part: (2 * 3 + 1) * 2 = 14.
  return values[static_cast<size_t>((k * frames + t) * 2 + part)];
}

class ModelSTFTTest : public ::testing::Test {
 protected:
  // Each kernel has 961 * 1920 entries, so they are built once for the suite instead of once per
  // test.
  static void SetUpTestSuite() { stft = new ModelSTFT(); }
  static void TearDownTestSuite() { delete stft; }
  static ModelSTFT* stft;
};
ModelSTFT* ModelSTFTTest::stft = nullptr;

TEST_F(ModelSTFTTest, FrameCounts) {
  struct Case {
    size_t samples;
    int64_t frames;
  } cases[] = {{1920, 1}, {2879, 1}, {2880, 2}, {48000, 49}, {1919, 0}};
  // Only whole frames count: 48000 samples give (48000 - 1920) / 960 + 1 = 49, and 2879 are one
  // short of a second frame. Below 1920 the frame axis has length 0 and the other axes keep their
  // size.
  for (auto c : cases) {
    std::vector<float> x(c.samples, 0.1f);
    Array s = stft->forward(x);
    EXPECT_EQ(s.shape(), (Shape{1, 961, c.frames, 2})) << c.samples;
  }
}

TEST_F(ModelSTFTTest, ConstantSignalFillsBinZeroAndItsNeighbours) {
  const float c = 0.25f;
  std::vector<float> x(4800, c);
  Array s = stft->forward(x);
  std::vector<float> v = toFloats(s);
  double windowSum = 0;
  for (int a = 0; a < 1920; ++a) windowSum += window(a);
  for (int64_t t = 0; t < 4; ++t) {
    // The window sums to about 1222, so the expected value is about 0.25 * 1222 / 31 = 9.86.
    EXPECT_NEAR(at(v, 4, 0, t, 0), c * windowSum / std::sqrt(960.0), 1e-3) << t;
    EXPECT_NEAR(at(v, 4, 0, t, 1), 0.0f, 1e-4);
    EXPECT_GT(std::fabs(at(v, 4, 1, t, 0)), 1.0f);  // the window's own spectrum
    // The window's spectrum falls off roughly as 1 / (4k² - 1), which is already 1/399 at bin 10.
    for (int k = 10; k < 961; k += 50) EXPECT_LT(std::fabs(at(v, 4, k, t, 0)), 0.01 * at(v, 4, 0, t, 0));
  }
}

TEST_F(ModelSTFTTest, SingleBinSynthesisIsTheCosineKernelRow) {
  const int k = 37;
  std::vector<float> y(961 * 3 * 2, 0.0f);
  y[(k * 3 + 1) * 2] = 1.0f;  // re[k][1] = 1
  auto [first, second] = stft->inverse(fromValues(y, {961, 3, 2}));
  ASSERT_EQ(first.shape(), (Shape{3, 960}));
  ASSERT_EQ(second.shape(), (Shape{3, 960}));
  std::vector<float> a = toFloats(first), b = toFloats(second);
  for (int i = 0; i < 1920; ++i) {
    double expected = window(i) * std::cos(2 * std::numbers::pi * ((k * i) % 1920) / 1920) / std::sqrt(960.0);
    // Both halves of frame 1 start at offset 960, because each result has one row of 960 samples
    // per frame.
    float got = i < 960 ? a[960 + i] : b[960 + i - 960];
    ASSERT_NEAR(got, expected, 1e-6) << i;
  }
  // Frames 0 and 2 are silent.
  for (int i = 0; i < 960; ++i) {
    ASSERT_EQ(a[i], 0.0f);
    ASSERT_EQ(b[i], 0.0f);
    ASSERT_EQ(a[1920 + i], 0.0f);
    ASSERT_EQ(b[1920 + i], 0.0f);
  }
}

TEST_F(ModelSTFTTest, RoundTripReturnsTheInputPlusTheDcAndNyquistShare) {
  NormalNoise g(21);
  const int64_t frames = 6;
  std::vector<float> x(static_cast<size_t>((frames + 1) * 960));
  for (float& v : x) v = static_cast<float>(0.3 * g.next());
  Array spectrum = stft->forward(x);
  auto [first, second] = stft->inverse(reshape(spectrum, {961, frames, 2}));
  std::vector<float> a = toFloats(first), b = toFloats(second);

  // Z0 and Z960 of every frame's windowed samples.
  std::vector<double> z0(frames), z960(frames);
  for (int64_t t = 0; t < frames; ++t) {
    for (int i = 0; i < 1920; ++i) {
      double z = x[static_cast<size_t>(960 * t + i)] * window(i);
      z0[t] += z;
      // The cosine of bin 960 is +1 on even samples and -1 on odd ones.
      z960[t] += (i % 2 == 0 ? z : -z);
    }
  }
  double worstShareFree = 0, share = 0;
  // Samples covered by two frames: hop t for t = 1 ... frames - 1.
  for (int64_t t = 1; t < frames; ++t) {
    for (int i = 0; i < 960; ++i) {
      // Hop t is the first half of frame t and the second half of frame t - 1. The outermost hops
      // have only one frame and would keep the window's shape.
      double sum = a[static_cast<size_t>(t * 960 + i)] + b[static_cast<size_t>((t - 1) * 960 + i)];
      double sign = i % 2 == 0 ? 1 : -1;
      // The inverse gives all 961 bins the weight 2 / 1920. That is right for bins 1 to 959, which
      // also stand for their mirror images, but bins 0 and 960 have none and are counted once too
      // often. Their surplus, windowed again, is the extra term.
      double expected = x[static_cast<size_t>(t * 960 + i)] +
                        window(i) * (z0[t] + sign * z960[t]) / 1920 +
                        window(960 + i) * (z0[t - 1] + sign * z960[t - 1]) / 1920;
      ASSERT_NEAR(sum, expected, 2e-5) << t << " " << i;
      worstShareFree = std::max(worstShareFree, std::fabs(sum - x[static_cast<size_t>(t * 960 + i)]));
      share = std::max(share, std::fabs(expected - x[static_cast<size_t>(t * 960 + i)]));
    }
  }
  // The share itself is visible, so the check above is not vacuous.
  EXPECT_GT(share, 1e-3);
  EXPECT_NEAR(worstShareFree, share, 1e-4);
}

TEST_F(ModelSTFTTest, KernelsAreBuiltFromExactAngles) {
  std::vector<float> kr = toFloats(stft->kr()), ki = toFloats(stft->ki());
  ASSERT_EQ(stft->kr().shape(), (Shape{961, 1920}));
  // Bin 960 alternates in sign; its sines are those of 0 and pi.
  for (int a = 0; a < 1920; ++a) {
    float w = static_cast<float>(window(a) / std::sqrt(960.0));
    // The reduced angle is exactly 0 or pi here, so the cosine is exact and the floats must be
    // equal. The sine of pi in double is about 1e-16 rather than 0, hence the bound below.
    ASSERT_EQ(kr[960 * 1920 + a], a % 2 == 0 ? w : -w) << a;
    ASSERT_LT(std::fabs(ki[960 * 1920 + a]), 1e-15) << a;
  }
  // High bins far into the frame match the reduced angle to float precision.
  for (int k : {701, 959}) {
    for (int a : {1, 1234, 1919}) {
      // Unreduced, 959 * 1919 would be an angle of about 6000 radians; taking the remainder first
      // keeps it within one turn.
      double theta = 2 * std::numbers::pi * ((k * a) % 1920) / 1920;
      float w = static_cast<float>(window(a));
      EXPECT_NEAR(kr[k * 1920 + a], w * std::cos(theta) / std::sqrt(960.0), 1e-9);
      EXPECT_NEAR(ki[k * 1920 + a], -w * std::sin(theta) / std::sqrt(960.0), 1e-9);
    }
  }
}

}  // namespace
}  // namespace nrv::voice
