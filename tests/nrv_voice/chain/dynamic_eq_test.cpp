/*
 * Checks an equalizer that lowers one frequency band when a detector band is too loud against a
 * reference band, in its two presets, deEsser and mud. For each spectrogram frame a target cut is
 * worked out from the level difference, smoothed over time, and applied to the bins by a fixed
 * weight table. The tests take these steps one at a time and then require the streaming form to
 * give the same samples as the whole-array form, however the input is split.
 */
#include "nrv_voice/chain/dynamic_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "nrv_voice/dsp/normal_noise.h"
#include "tests/nrv_voice/chain/pieces.h"

namespace nrv::voice::clear_chain {
namespace {

std::vector<float> sine(double hz, double amplitude, int64_t n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t t = 0; t < n; ++t) {
    x[t] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * t / 48000.0));
  }
  return x;
}

std::vector<float> mix(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> x(a.size());
  for (size_t t = 0; t < a.size(); ++t) x[t] = a[t] + b[t];
  return x;
}

// Level of the mean square in dB. The input must not be empty, and pure silence would give minus
// infinity.
double rmsDb(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return 10 * std::log10(sum / static_cast<double>(x.size()));
}

// Feeds the signal to a new stream in the given piece sizes. The stream needs the total length
// when it is made, and finish() returns what it still holds back after the last push.
std::vector<float> streamed(const DynamicEq& eq, std::span<const float> x, const std::vector<int64_t>& sizes) {
  StreamingDynamicEq stream(eq, static_cast<int64_t>(x.size()));
  return test::streamed(
      x, sizes, [&](std::span<const float> p) { return stream.push(p); }, [&] { return stream.finish(); });
}

// A coefficient is the share of the old state kept per frame. With 0.368 (1/e) the cut covers 63 %
// of the way to a deeper target in one frame; with 0.899 it gives back only about 10 % per frame.
TEST(DynamicEq, SmoothingCoefficients) {
  EXPECT_DOUBLE_EQ(DynamicEq::deEsser().attack(), 0.36787944117144233);
  EXPECT_DOUBLE_EQ(DynamicEq::deEsser().release(), 0.8988252314716089);
  EXPECT_DOUBLE_EQ(DynamicEq::mud().attack(), 0.4910982295021551);
  EXPECT_DOUBLE_EQ(DynamicEq::mud().release(), 0.8751733190429475);
}

TEST(DynamicEq, WeightTables) {
  struct Case {
    int bin;
    double weight;
  };
  std::vector<double> w = DynamicEq::deEsser().binWeights();
  // Size 1024 gives 1024 / 2 + 1 = 513 bins, 46.875 Hz apart at 48 kHz.
  ASSERT_EQ(w.size(), 513u);
  for (Case c : {Case{74, 0}, {75, 0.0214}, {87, 0.7352}, {266, 0.012}, {267, 0}}) {
    EXPECT_NEAR(w[c.bin], c.weight, 5e-5) << c.bin;
  }
  // The weight rises over bins 75 to 91, is exactly 1 from 92 to 216 (4312.5 to 10125 Hz) and
  // falls to zero after 266, so the cut has no hard edges.
  for (int k = 0; k < 513; ++k) {
    EXPECT_EQ(w[k] > 0, k >= 75 && k <= 266) << k;
    EXPECT_EQ(w[k] == 1, k >= 92 && k <= 216) << k;
  }
  std::vector<double> m = DynamicEq::mud().binWeights();
  ASSERT_EQ(m.size(), 1025u);
  for (Case c : {Case{8, 0}, {9, 0.192}, {10, 0.572}, {11, 0.9158}, {22, 0.8353}, {27, 0.0967}, {28, 0}}) {
    EXPECT_NEAR(m[c.bin], c.weight, 5e-5) << c.bin;
  }
  // Bins are 23.4375 Hz apart here, so the full cut covers 281 to 492 Hz, with slopes on both
  // sides.
  for (int k = 0; k < 1025; ++k) {
    EXPECT_EQ(m[k] > 0, k >= 9 && k <= 27) << k;
    EXPECT_EQ(m[k] == 1, k >= 12 && k <= 21) << k;
  }
}

TEST(DynamicEq, DeEsserCutsASteady7kHzToneBy8dBAndLeaves1kHzAlone) {
  const int64_t n = 48000;
  std::vector<float> high = sine(7000, 0.5, n);
  // 7 kHz falls near bin 149, where the weight is 1, so the tone gets the whole 8 dB.
  std::vector<float> y = streamed(DynamicEq::deEsser(), high, test::pieceSizes(n));
  ASSERT_EQ(y.size(), high.size());
  // Leaves out 0.1 s at each end, where the cut is still building up or the signal breaks off.
  auto steady = [](std::span<const float> v) { return v.subspan(4800, 38400); };
  EXPECT_NEAR(rmsDb(steady(y)) - rmsDb(steady(high)), -8.0, 0.01);

  StreamingDynamicEq stream(DynamicEq::deEsser(), n);
  stream.push(std::span(high).first(24000));
  // The state is read in mid-stream, without finish(). Half a second is long enough for it to
  // settle at its target.
  EXPECT_NEAR(stream.state(), -8.0, 1e-9);

  std::vector<float> low = sine(1000, 0.5, n);
  std::vector<float> kept = streamed(DynamicEq::deEsser(), low, test::pieceSizes(n));
  // 1 kHz is near bin 21, below the weighted bins, so the tone has to pass unchanged from the
  // first sample to the last.
  for (int64_t t = 0; t < n; ++t) ASSERT_NEAR(kept[t], low[t], 1e-6) << t;
}

TEST(DynamicEq, MudCutFollowsTheExcessOverItsAllowance) {
  // Bin-centred tones at size 2048: 375 Hz (bin 16) in the detector band and
  // 2015.625 Hz (bin 86) in the reference band.
  const int64_t n = 48000;
  struct Case {
    double aboveDb, cutDb;
  };
  // The allowance is 7.5 dB and the cut is capped at 4 dB: 9.5 dB above gives 9.5 - 7.5 = 2, while
  // 20 dB above would give 12.5 and is held at 4.
  for (Case c : {Case{7.5, 0}, {9.5, 2}, {20, 4}}) {
    std::vector<float> x = mix(sine(375, 0.05 * std::pow(10, c.aboveDb / 20), n), sine(2015.625, 0.05, n));
    std::vector<double> targets = DynamicEq::mud().frameTargets(x);
    // Skips frames near both ends, where the tones start and stop. Writing l + 6 on the left
    // avoids an unsigned wrap if there were fewer than six frames.
    for (size_t l = 4; l + 6 < targets.size(); ++l) ASSERT_NEAR(targets[l], -c.cutDb, 1e-4) << c.aboveDb << " " << l;

    StreamingDynamicEq stream(DynamicEq::mud(), n);
    stream.push(std::span(x).first(36000));
    EXPECT_NEAR(stream.state(), -c.cutDb, 0.01) << c.aboveDb;
  }
}

TEST(DynamicEq, CutDeepensWithAttackAndRecoversWithRelease) {
  const DynamicEq eq = DynamicEq::deEsser();
  // Forty frames that ask for the full cut, then forty that ask for none.
  std::vector<double> targets(40, -8.0);
  targets.resize(80, 0.0);
  std::vector<double> states = eq.smoothTargets(targets);
  EXPECT_EQ(states[0], -8.0 * (1 - eq.attack()));
  // The comparison is exact, so the order of the arithmetic counts: the same formula regrouped
  // could differ in the last bit. The states start at -5.06 and go on to -6.92.
  for (int l = 1; l < 40; ++l) EXPECT_EQ(states[l], states[l - 1] * eq.attack() - 8.0 * (1 - eq.attack())) << l;
  EXPECT_NEAR(states[39], -8.0, 1e-12);
  // With a target of 0 only the decay is left, so the first frame after the change is -8 * 0.899,
  // about -7.19.
  for (int l = 40; l < 80; ++l) EXPECT_EQ(states[l], states[l - 1] * eq.release()) << l;
}

TEST(DynamicEq, SilenceCountsAsALevelDifferenceOfZero) {
  const DynamicEq eq = DynamicEq::deEsser();
  std::vector<float> silence(513, 0.0f);
  Spectrogram spectrogram(1024);
  // cutDb() gives the cut as a positive number, while the frame targets carry it as a negative
  // one. A difference of 0 already earns the de-esser's full 8 dB, but lies below the 7.5 dB the
  // mud preset allows.
  EXPECT_EQ(eq.cutDb(silence, eq.detectorBins(spectrogram), eq.referenceBins(spectrogram)), 8.0);
  const DynamicEq mud = DynamicEq::mud();
  std::vector<float> silence2048(1025, 0.0f);
  Spectrogram spec2048(2048);
  EXPECT_EQ(mud.cutDb(silence2048, mud.detectorBins(spec2048), mud.referenceBins(spec2048)), 0.0);
}

// Speech-like test signal: noise bursts, a sibilant tone that comes and goes,
// a low-mid hum, a gap of digital silence.
std::vector<float> programme(int64_t n) {
  NormalNoise g(17);
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t t = 0; t < n; ++t) {
    double s = t / 48000.0;
    double bursts = 0.15 * std::fabs(std::sin(2 * std::numbers::pi * 1.3 * s)) * g.next();
    double sibilant = (std::fmod(s, 0.7) < 0.15 ? 0.3 : 0.0) * std::sin(2 * std::numbers::pi * 6500 * s);
    double hum = 0.2 * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.8 * s)) * std::sin(2 * std::numbers::pi * 330 * s);
    x[t] = static_cast<float>(bursts + sibilant + hum + 0.02 * std::sin(2 * std::numbers::pi * 2000 * s));
    // Overwrites everything with exact zeros, so the comparison also covers frames without any
    // level.
    if (s > 1.6 && s < 1.9) x[t] = 0.0f;
  }
  return x;
}

TEST(DynamicEq, EverySplitEqualsTheWholeArrayFormBitForBit) {
  const int64_t n = 144000;
  std::vector<float> x = programme(n);
  for (const DynamicEq& eq : {DynamicEq::deEsser(), DynamicEq::mud()}) {
    // Runs the steps by hand first, so that a mismatch can be traced to applyWhole() or to the
    // stream.
    std::vector<double> states = eq.smoothTargets(eq.frameTargets(x));
    ASSERT_EQ(static_cast<int64_t>(states.size()), Spectrogram(eq.size).frameCount(n));
    EXPECT_LT(*std::min_element(states.begin(), states.end()), -1.0) << eq.size;  // the cut works
    std::vector<float> whole = Spectrogram(eq.size).apply(x, eq.binWeights(), states);
    EXPECT_EQ(eq.applyWhole(x), whole);
    for (uint32_t seed : {1u, 2u, 3u}) {
      std::vector<float> y = streamed(eq, x, test::pieceSizes(n, seed));
      ASSERT_EQ(y.size(), whole.size());
      // Exact equality, as the audio must not depend on the block size a caller happens to use.
      for (int64_t t = 0; t < n; ++t) ASSERT_EQ(y[t], whole[t]) << eq.size << " " << seed << " " << t;
    }
  }
}

TEST(DynamicEq, CutBandAboveNyquistLeavesTheSignalAlone) {
  DynamicEq eq = DynamicEq::deEsser();
  // At 48 kHz the bins end at 24000 Hz, so none falls into this band.
  eq.cut = {25000, 30000};
  std::vector<double> w = eq.binWeights();
  EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](double v) { return v == 0; }));
  std::vector<float> x = programme(20000);
  std::vector<float> y = streamed(eq, x, test::pieceSizes(20000));
  // A small tolerance is needed even without a cut, because the samples still go through the
  // spectrogram and back.
  for (size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(y[t], x[t], 1e-6) << t;
}

}  // namespace
}  // namespace nrv::voice::clear_chain
