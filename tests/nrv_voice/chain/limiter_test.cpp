/*
 * Checks a peak limiter that sees its input in pieces and holds samples back until it knows what
 * follows. Its output is compared with the offline limit() up to rounding, and with a plain loop
 * of the gain law bit for bit. Inputs are a single peak, constants and noise bursts, pushed whole
 * or split at random, and finish() hands out what is still held.
 */
#include "nrv_voice/chain/limiter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "nrv_voice/dsp/normal_noise.h"
#include "tests/nrv_voice/chain/pieces.h"

namespace nrv::voice::clear_chain {
namespace {

// The limiter is told the full length up front, and the result joins what every push and the final
// finish return.
std::vector<float> limitStreamed(std::span<const float> x, const std::vector<int64_t>& sizes) {
  StreamingLimiter limiter(static_cast<int64_t>(x.size()));
  return test::streamed(
      x, sizes, [&](std::span<const float> p) { return limiter.push(p); },
      [&] { return limiter.finish(); });
}

std::vector<float> limitStreamed(std::span<const float> x) {
  return limitStreamed(x, {static_cast<int64_t>(x.size())});
}

// Speech-like bursts of noise that exceed the ceiling now and then.
std::vector<float> loudBursts(int64_t n) {
  NormalNoise g(11);
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t t = 0; t < n; ++t) {
    // The envelope runs between 0.2 and 0.8, so a sample passes 0.977 at about 1.2 standard
    // deviations in the loudest parts but needs almost 5 in the quietest.
    double envelope = 0.2 + 0.6 * std::fabs(std::sin(t / 3000.0));
    x[t] = static_cast<float>(envelope * g.next());
  }
  return x;
}

TEST(StreamingLimiter, SinglePeakFadesIn192SamplesEarlyAndRecovers) {
  // A faint floor makes the gain visible: the output over the input is the gain.
  std::vector<float> x(12000, 0.001f);
  // The peak lowers the look-ahead minimum from sample 808 (1000 - 192) on. The gain is the
  // average of the last 97 minima: at 808 one of them is low, at 903 one is still 1, and from 904
  // all are 0.977 until the peak.
  x[1000] = 1.0f;
  for (const std::vector<float>& y : {limitStreamed(x), limit(x, 0.977f, 2, 100)}) {
    ASSERT_EQ(y.size(), x.size());
    for (int t = 0; t < 808; ++t) ASSERT_EQ(y[t], x[t]) << t;
    EXPECT_LT(y[808], x[808]);
    EXPECT_GT(y[903] / x[903], 0.977f);
    EXPECT_NEAR(y[904] / x[904], 0.977f, 1e-6);
    EXPECT_NEAR(y[999] / x[999], 0.977f, 1e-6);
    EXPECT_EQ(y[1000], 0.977f);
    // Recovery toward 1 with a time constant of 4800 samples (the average
    // climbs back over 97 samples first).
    double deficit = 1.0 - y[1000 + 97 + 4800] / x[1000 + 97 + 4800];
    // The peak left a deficit of 1 - 0.977 = 0.023; one time constant later 0.023 / e, about
    // 0.0085, remains.
    EXPECT_NEAR(deficit, 0.023 * std::exp(-1.0), 0.0005);
  }
}

TEST(StreamingLimiter, QuietInputComesOutBitIdentical) {
  std::vector<float> x = loudBursts(20000);
  // Samples exactly at the ceiling do not count as over it, so the gain must stay exactly 1 and
  // not merely close to it.
  for (float& v : x) v = std::clamp(v, -0.977f, 0.977f);
  EXPECT_EQ(limitStreamed(x), x);
  EXPECT_EQ(limitStreamed(x, test::pieceSizes(20000)), x);
  EXPECT_EQ(limit(x, 0.977f, 2, 100), x);
}

TEST(StreamingLimiter, ConstantSignals) {
  std::vector<float> half(5000, 0.5f), full(5000, 1.0f);
  EXPECT_EQ(limitStreamed(half), half);
  for (const std::vector<float>& y : {limitStreamed(full), limit(full, 0.977f, 2, 100)}) {
    // This holds from the first sample, because the average covers just the minima seen so far.
    // Filling the window with ones beforehand would let the start through above the ceiling.
    for (float v : y) ASSERT_NEAR(v, 0.977f, 1e-6);
  }
}

TEST(StreamingLimiter, ReleasesOnlyWithFullLookAhead) {
  StreamingLimiter limiter(1000);
  std::vector<float> x(100, 2.0f);
  // With 100 samples there is less than the full look-ahead, so all of them wait for finish, which
  // stops waiting for more.
  EXPECT_TRUE(limiter.push(x).empty());
  std::vector<float> rest = limiter.finish();
  ASSERT_EQ(rest.size(), 100u);
  for (float v : rest) EXPECT_NEAR(v, 0.977f, 1e-6);

  // 193 positions of look-ahead release the first sample.
  StreamingLimiter another(1000);
  EXPECT_TRUE(another.push(std::vector<float>(192, 0.1f)).empty());
  EXPECT_EQ(another.push(std::vector<float>(1, 0.1f)).size(), 1u);
}

TEST(StreamingLimiter, AnySplitEqualsOnePushAndStaysUnderTheCeiling) {
  const int64_t n = 200000;  // crosses both compactions
  std::vector<float> x = loudBursts(n);
  std::vector<float> whole = limitStreamed(x);
  ASSERT_EQ(whole.size(), x.size());
  for (uint32_t seed : {1u, 2u}) {
    std::vector<float> split = limitStreamed(x, test::pieceSizes(n, seed));
    ASSERT_EQ(split.size(), whole.size());
    for (int64_t t = 0; t < n; ++t) ASSERT_EQ(split[t], whole[t]) << seed << " " << t;
  }
  std::vector<float> offline = limit(x, 0.977f, 2, 100);
  for (int64_t t = 0; t < n; ++t) {
    ASSERT_LE(std::fabs(whole[t]), 0.977f * (1 + 1e-6)) << t;
    // The offline form rounds differently, so it agrees within a tolerance, while the splits above
    // must match exactly.
    ASSERT_NEAR(offline[t], whole[t], 1e-6) << t;
  }
}

// The gain law of the header as plain loops, with the streamed form's
// running sum of the window.
std::vector<float> limitByTheLaw(std::span<const float> x) {
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t attack = StreamingLimiter::kAttack, span = StreamingLimiter::kSpan;
  const float ceiling = StreamingLimiter::kCeiling;
  std::vector<double> window(static_cast<size_t>(attack + 1), 0.0);
  double sum = 0.0, gain = 1.0;
  int64_t count = 0;
  std::vector<float> y(x.size());
  for (int64_t i = 0; i < n; ++i) {
    double minimum = 1.0;
    // The look-ahead shrinks at the end of the signal, where there is nothing more to see.
    for (int64_t j = i; j <= std::min(i + span, n - 1); ++j) {
      const float magnitude = std::fabs(x[j]);
      // The division is done in float and then widened; dividing in double would change the last
      // bits and break the exact comparison.
      if (magnitude > ceiling) minimum = std::min(minimum, static_cast<double>(ceiling / magnitude));
    }
    // This slot of the ring holds the minimum from attack + 1 samples ago, which has to leave the
    // sum before it is overwritten.
    const size_t r = static_cast<size_t>(i % (attack + 1));
    if (count == attack + 1) {
      sum -= window[r];
    } else {
      ++count;
    }
    window[r] = minimum;
    sum = minimum + sum;
    const double average = sum / static_cast<double>(count);
    // The gain follows a falling average at once, so peaks are met in time, and approaches a
    // rising one by a fixed share of the distance per sample.
    gain = average < gain ? average : gain + (average - gain) * StreamingLimiter::kReleaseStep;
    y[i] = static_cast<float>(gain * x[i]);
  }
  return y;
}

// Loud bursts between long quiet stretches, so the limiter keeps entering
// and leaving its quiet path while the gain still recovers.
TEST(StreamingLimiter, QuietStretchesBetweenBurstsFollowTheLawBitForBit) {
  const int64_t n = 120000;
  std::vector<float> x = loudBursts(n);
  for (int64_t t = 0; t < n; ++t) {
    // Every second stretch of 7000 samples has an envelope of at most 0.16. At a release of 4800
    // samples, roughly a quarter of the gain deficit is still left when the next burst starts.
    if ((t / 7000) % 2 == 1) x[t] *= 0.2f;
  }
  const std::vector<float> expected = limitByTheLaw(x);
  // Seed 0 stands for a single push of the whole signal, not for a random split.
  for (uint32_t seed : {0u, 3u}) {
    const std::vector<float> got =
        seed == 0 ? limitStreamed(x) : limitStreamed(x, test::pieceSizes(n, seed));
    ASSERT_EQ(got.size(), expected.size());
    for (int64_t t = 0; t < n; ++t) ASSERT_EQ(got[t], expected[t]) << seed << " " << t;
  }
}

// The length given to the constructor caps the output: 600 samples pushed of 1000 announced give
// 600, and 1000 pushed of 300 announced give 300.
TEST(StreamingLimiter, OutputIsAsLongAsTheSignalOrWhatWasPushed) {
  StreamingLimiter shortOfInput(1000);
  size_t got = shortOfInput.push(std::vector<float>(600, 0.5f)).size();
  got += shortOfInput.finish().size();
  EXPECT_EQ(got, 600u);

  StreamingLimiter overfed(300);
  got = overfed.push(std::vector<float>(1000, 0.5f)).size();
  got += overfed.finish().size();
  EXPECT_EQ(got, 300u);
}

}  // namespace
}  // namespace nrv::voice::clear_chain
