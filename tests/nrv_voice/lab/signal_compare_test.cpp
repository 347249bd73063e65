/*
 * Checks the comparison of two signals: first its parts, correlation and lag search, then the
 * whole of compareSignals with its band levels, and last the JSON form and the rounding of its
 * numbers. The inputs are seeded noise, shifted, scaled or overlaid by small helpers, so the
 * expected lag and level difference are known beforehand. The lag is positive when the first
 * signal is the later one, and a level difference is positive when the second is the louder one.
 */
#include "nrv_voice/lab/signal_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nrv_voice/chain/filters.h"
#include "tests/nrv_voice/test_signals.h"

namespace nrv::voice {
namespace {

using test::noise;

// White noise band-passed to 500 Hz ... 4 kHz.
std::vector<float> bandNoise(size_t n, uint64_t seed) {
  // Edges are fractions of 24 kHz, half the sample rate, and pair up with the gains below: 0 up to
  // 400 Hz, a ramp to 1 at 500 Hz, 1 up to 4 kHz, and back to 0 at 4.5 kHz.
  const double edges[] = {0, 400.0 / 24000, 500.0 / 24000, 4000.0 / 24000, 4500.0 / 24000, 1};
  const double gains[] = {0, 0, 1, 1, 0, 0};
  return clear_chain::convolveFFT(noise(static_cast<int64_t>(n), seed, 0.1), clear_chain::designFIR(511, edges, gains));
}

// The result is longer than x by the delay, so no sample of x is lost.
std::vector<float> delayed(const std::vector<float>& x, size_t by) {
  std::vector<float> y(by, 0.0f);
  y.insert(y.end(), x.begin(), x.end());
  return y;
}

std::vector<float> scaled(std::vector<float> x, float factor) {
  for (float& v : x) v *= factor;
  return x;
}

TEST(Correlation, KnownValuesAndDegenerateInputs) {
  struct Case {
    std::vector<float> a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, {2, 4, 7}, 0.99339926779878},
      {{1, 2, 3}, {2, 4, 7, 100, -5}, 0.99339926779878},  // samples past the common length are ignored
      {{1, 2, 3}, {3, 2, 1}, -1.0},
      {{5}, {7}, 0.0},                                     // one common sample
      {{}, {1, 2}, 0.0},
      {{1, 1, 1, 1}, {1, 2, 3, 4}, 0.0},                   // 0/0: a constant signal
      {{0, 0, 0}, {0, 0, 0}, 0.0},
  };
  // A NaN would fail EXPECT_NEAR too, so the degenerate cases prove that 0/0 is turned into 0.
  for (const Case& c : cases) EXPECT_NEAR(correlation(c.a, c.b), c.expected, 1e-12) << c.a.size() << " " << c.b.size();
}

TEST(SignalLag, DelayedCopiesInEitherOrder) {
  const std::vector<float> x = bandNoise(24000, 3);
  EXPECT_EQ(signalLag(x, x), 0);
  // Sample i of x sits at i + 480 in the second signal, hence the negative lag.
  EXPECT_EQ(signalLag(x, delayed(x, 480)), -480);
  EXPECT_EQ(signalLag(delayed(x, 480), x), 480);
  EXPECT_EQ(signalLag(scaled(delayed(x, 7), -0.5f), x), 7);  // the peak's magnitude counts, not its sign
  EXPECT_EQ(signalLag({}, x), 0);
  EXPECT_EQ(signalLag(std::vector<float>{1.0f}, std::vector<float>{2.0f}), 0);
}

TEST(SignalLag, OnlyTheFirstTenSecondsTakePart) {
  // Past 10 s a much louder stretch aligns at another lag; the search never
  // sees it.
  std::vector<float> a = noise(480000, 5, 0.1), b = delayed(a, 100);
  const std::vector<float> late = noise(48000, 6, 1.0);
  a.insert(a.end(), late.begin(), late.end());
  b.resize(a.size() + 100, 0.0f);
  // The loud stretch starts at 480000 in a but at 477100 in b, a lag of 2900. Its first 2900
  // samples in b fall within the first ten seconds but have no counterpart there in a, so -100
  // must win.
  std::copy(late.begin(), late.end(), b.begin() + 480000 + 100 - 3000);
  EXPECT_EQ(signalLag(a, b), -100);
}

TEST(CompareSignals, IdenticalSignals) {
  const std::vector<float> x = noise(48000, 1, 0.1);
  const SignalComparison c = compareSignals(x, x);
  EXPECT_EQ(c.lag, 0);
  for (double d : c.bandsDb) EXPECT_EQ(d, 0.0);
  EXPECT_EQ(c.maxAbsDb63HzTo12kHz, 0.0);
  EXPECT_NEAR(c.correlation, 1.0, 1e-12);
}

TEST(CompareSignals, DelayedAndScaledBandNoise) {
  const std::vector<float> x = bandNoise(48000, 2);
  const SignalComparison later = compareSignals(x, delayed(x, 480));
  EXPECT_EQ(later.lag, -480);
  EXPECT_NEAR(later.correlation, 1.0, 1e-6);

  const SignalComparison twice = compareSignals(x, scaled(x, 2.0f));
  EXPECT_EQ(twice.lag, 0);
  EXPECT_NEAR(twice.correlation, 1.0, 1e-12);
  // Bands 3 to 5 (500 Hz to 4 kHz) hold the noise; the others only the
  // filter's stop band, which doubles as well.
  for (size_t i = 0; i < twice.bandsDb.size(); ++i) EXPECT_EQ(twice.bandsDb[i], 6.02) << i;
  // Doubling the amplitude gives 20·log10(2) = 6.0206 dB, which is rounded to two decimals; that
  // is why exact comparison works here.
  EXPECT_EQ(twice.maxAbsDb63HzTo12kHz, 6.02);

  const SignalComparison half = compareSignals(delayed(x, 480), scaled(x, 0.5f));
  EXPECT_EQ(half.lag, 480);
  // Band 4 lies inside the noise's range. The signals are 480 samples apart, so the level is right
  // only if they are aligned before it is measured.
  EXPECT_EQ(half.bandsDb[4], -6.02);
}

TEST(CompareSignals, SilenceGivesZerosEverywhere) {
  const std::vector<float> zeros(24000, 0.0f);
  const SignalComparison c = compareSignals(zeros, zeros);
  EXPECT_EQ(c.lag, 0);
  for (double d : c.bandsDb) EXPECT_EQ(d, 0.0);
  EXPECT_EQ(c.correlation, 0.0);  // 0/0
  // Empty signals have no frame to measure and must still give zeros instead of NaN.
  const SignalComparison empty = compareSignals({}, {});
  for (double d : empty.bandsDb) EXPECT_EQ(d, 0.0);
  EXPECT_EQ(empty.correlation, 0.0);
}

TEST(CompareSignals, FramesFarBelowTheLoudestOfTheFirstDoNotCount) {
  // a: noise for 1 s, then 1 s of silence; b: the same with a loud burst in
  // a's silence.
  std::vector<float> a = noise(48000, 4, 0.1);
  a.resize(96000, 0.0f);
  std::vector<float> b = a;
  const std::vector<float> burst = noise(9600, 9, 0.8);
  // The burst covers 1.5 s to 1.7 s, where a is silent. The frames to measure are picked by a's
  // loudness, so swapping the arguments would bring the burst into the band levels.
  std::copy(burst.begin(), burst.end(), b.begin() + 72000);
  const SignalComparison c = compareSignals(a, b);
  EXPECT_EQ(c.lag, 0);
  for (double d : c.bandsDb) EXPECT_EQ(d, 0.0);
  EXPECT_LT(c.correlation, 0.9);  // the burst still counts in the correlation
}

TEST(CompareSignals, ATopBandToneOnlyInTheSecondLeavesTheMaximumAlone) {
  const std::vector<float> a = noise(48000, 8, 0.05);
  std::vector<float> b = a;
  for (size_t i = 0; i < b.size(); ++i) b[i] += static_cast<float>(0.5 * std::sin(2 * M_PI * 13000.0 * i / 48000));
  const SignalComparison c = compareSignals(a, b);
  EXPECT_EQ(c.lag, 0);
  // The 13 kHz tone lands in the last band, which the maximum leaves out because it stops at 12
  // kHz.
  EXPECT_GT(c.bandsDb[9], 10.0);
  EXPECT_LT(c.maxAbsDb63HzTo12kHz, 0.05);
}

TEST(CompareSignals, ObjectKeys) {
  SignalComparison c;
  c.lag = -3;
  c.bandsDb[0] = 1.25;
  c.maxAbsDb63HzTo12kHz = 1.25;
  c.correlation = 0.5;
  // The text also pins the sorted keys and that whole numbers are written without a fraction.
  EXPECT_EQ(json::serialize(comparisonJSON(c)),
            R"({"bandsDb":[1.25,0,0,0,0,0,0,0,0,0],"correlation":0.5,"lag":-3,"maxAbsDb63HzTo12kHz":1.25})");
}

TEST(RoundTo, HalvesAwayFromZero) {
  // 0.125 and 1.25 are exact in binary, so these are true halves and not values slightly above or
  // below one.
  EXPECT_EQ(roundTo(0.125, 2), 0.13);
  EXPECT_EQ(roundTo(-0.125, 2), -0.13);
  EXPECT_EQ(roundTo(6.0205999, 2), 6.02);
  EXPECT_EQ(roundTo(-1.25, 1), -1.3);
}

// A check line prints 0 for a level difference that rounds to nothing, not -0.
TEST(RoundTo, SmallNegativeValuesBecomeZero) {
  // -0.004 scaled by 100 is -0.4, which rounds to -0. Since -0.0 == 0.0 holds, comparing numbers
  // would not notice the sign, so the serialized text is compared.
  for (double x : {-0.004, -0.0, -1e-300}) {
    EXPECT_EQ(json::serialize(json::Array{roundTo(x, 2)}), "[0]") << x;
  }
  EXPECT_EQ(json::serialize(json::Array{roundTo(-0.04, 1)}), "[0]");
}

}  // namespace
}  // namespace nrv::voice
