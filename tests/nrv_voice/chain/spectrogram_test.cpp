/*
 * Checks the short-time spectrum used for measuring and for cutting bands: its frame and bin
 * geometry, its power scale, and the path back to samples. Frames are centred on multiples of the
 * hop, a quarter of the window. Applying per-bin weights together with per-frame decibels must
 * return the input where the weights are zero, and lower only the weighted band elsewhere.
 */
#include "nrv_voice/chain/spectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "nrv_voice/dsp/normal_noise.h"

namespace nrv::voice::clear_chain {
namespace {

std::vector<float> tone(double hz, double amplitude, int64_t n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t t = 0; t < n; ++t) {
    x[t] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * t / 48000.0));
  }
  return x;
}

double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(Spectrogram, GeometryWindowAndBinTable) {
  Spectrogram s(1024);
  EXPECT_EQ(s.hop, 256);
  EXPECT_EQ(s.window[0], 0.0f);
  // The peak falls exactly on the middle sample and the sum is half the size, as for a periodic
  // Hann window.
  EXPECT_EQ(s.window[512], 1.0f);
  EXPECT_EQ(s.frequencies.size(), 513u);
  EXPECT_DOUBLE_EQ(s.frequencies[1], 46.875);
  EXPECT_DOUBLE_EQ(s.frequencies[512], 24000.0);
  EXPECT_NEAR(s.windowSum, 512.0f, 1e-3);
}

TEST(Spectrogram, FrameCount) {
  Spectrogram s(1024);
  struct Case {
    // The count is 1 + ceil(n / 256): 257 samples need 1 + 2 = 3 frames, and an empty signal still
    // has one.
    int64_t n, frames;
  } cases[] = {{0, 1}, {1, 2}, {256, 2}, {257, 3}, {1024, 5}, {10000, 41}};
  for (auto c : cases) EXPECT_EQ(s.frameCount(c.n), c.frames) << c.n;
}

TEST(Spectrogram, Bins) {
  Spectrogram s1024(1024), s2048(2048);
  struct Case {
    Spectrogram* s;
    double lo, hi;
    BinRange expected;
  } cases[] = {
      {&s1024, 5000, 9000, {107, 192}},  {&s1024, 300, 3000, {7, 64}},
      {&s1024, 5000, 10000, {107, 214}}, {&s2048, 250, 500, {11, 22}},
      {&s2048, 1000, 4000, {43, 171}},   {&s1024, 25000, 30000, {513, 513}},
      {&s1024, 9000, 5000, {192, 192}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s->bins(c.lo, c.hi), c.expected) << c.lo << " " << c.hi;
  }
  EXPECT_TRUE(s1024.bins(9000, 5000).empty());
}

TEST(Spectrogram, PowerOfACentredCosineIsAQuarterOfItsSquaredAmplitude) {
  Spectrogram s(1024);
  // Bin 64 (3 kHz), amplitude 0.8: |X| = 0.4 in every frame away from the edges.
  std::vector<float> x(8192);
  for (size_t t = 0; t < x.size(); ++t) x[t] = static_cast<float>(0.8 * std::cos(2 * std::numbers::pi * 64 * t / 1024));
  std::vector<float> power(513);
  int frames = 0;
  s.forEachPower(x, power, [&](int64_t l, std::span<const float> p) {
    EXPECT_EQ(l, frames++);
    // Frame l is centred on sample 256 * l and reaches 512 to each side, so frames 2 to 30 lie
    // wholly within the 8192 samples.
    if (l >= 2 && l <= 30) {
      EXPECT_NEAR(p[64], 0.16f, 1e-4) << l;
    }
  });
  EXPECT_EQ(frames, s.frameCount(8192));
}

TEST(Spectrogram, EmptyInput) {
  Spectrogram s(1024);
  // Filled with 7 so that a buffer left unwritten would be noticed.
  std::vector<float> power(513, 7.0f);
  int calls = 0;
  s.forEachPower({}, power, [&](int64_t l, std::span<const float> p) {
    EXPECT_EQ(l, 0);
    for (float v : p) EXPECT_EQ(v, 0.0f);
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  std::vector<double> weights(513, 1.0), frameDb(1, -6.0);
  EXPECT_TRUE(s.apply({}, weights, frameDb).empty());
}

TEST(Spectrogram, ApplyWithZeroWeightsIsTheIdentityToTheEdges) {
  for (int nfft : {1024, 2048}) {
    Spectrogram s(nfft);
    NormalNoise g(4);
    std::vector<float> x(5000);
    for (float& v : x) v = static_cast<float>(0.3 * g.next());
    // The -20 dB would be plain to see if zero weights did not cancel it.
    std::vector<double> weights(nfft / 2 + 1, 0.0), frameDb(s.frameCount(5000), -20.0);
    std::vector<float> y = s.apply(x, weights, frameDb);
    ASSERT_EQ(y.size(), x.size());
    for (size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(y[t], x[t], 1e-6) << nfft << " " << t;
  }
}

TEST(Spectrogram, ApplyCutsA7kHzToneBy6dBAndLeaves1kHzAlone) {
  Spectrogram s(1024);
  const int64_t n = 48000;
  std::vector<double> weights(513, 0.0);
  // Bins 107 to 191 are the 5 to 9 kHz band. The 7 kHz tone sits near bin 149, the 1 kHz one near
  // bin 21.
  for (int k = 107; k < 192; ++k) weights[k] = 1.0;
  std::vector<double> frameDb(s.frameCount(n), -6.0);
  // Steady part only: away from the first and last window.
  auto steady = [](const std::vector<float>& v) { return std::span(v).subspan(4800, 38400); };

  std::vector<float> high = tone(7000, 0.5, n);
  std::vector<float> cut = s.apply(high, weights, frameDb);
  EXPECT_NEAR(20 * std::log10(rms(steady(cut)) / rms(steady(high))), -6.0, 0.05);

  std::vector<float> low = tone(1000, 0.5, n);
  std::vector<float> kept = s.apply(low, weights, frameDb);
  // Only the onset and the end spread energy into the cut band.
  for (size_t t = 1024; t + 1024 < low.size(); ++t) ASSERT_NEAR(kept[t], low[t], 1e-5) << t;
}

}  // namespace
}  // namespace nrv::voice::clear_chain
