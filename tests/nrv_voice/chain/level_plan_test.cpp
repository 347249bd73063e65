/*
 * Checks the planning of a gain per 480-sample frame, from samples to frame energies, energies to
 * dB levels and levels to gains. The gain tests feed hand-made level curves, so each expected
 * number follows from the levels alone. The last test runs the measuring pass on shared noise and
 * compares it with the same steps done in one piece.
 */
#include "nrv_voice/chain/level_plan.h"

#include <gtest/gtest.h>

#include <cmath>

#include "nrv_voice/chain/dynamic_eq.h"
#include "nrv_voice/chain/filters.h"
#include "tests/nrv_voice/chain/noise_sources.h"

namespace nrv::voice::clear_chain {
namespace {

// An active frame gets the gain that brings it to -18 dB, at most 30 dB: -30 gives 12, 0 gives
// -18, and -60 would need 42 but stops at 30. At -140 the gain stays 0, so silence is not raised.
TEST(LevelGains, SteadyLevels) {
  struct Case {
    float level;
    double gain;
  };
  for (Case c : {Case{-140.0f, 0.0}, Case{-30.0f, 12.0}, Case{-60.0f, 30.0}, Case{0.0f, -18.0}}) {
    const std::vector<double> gains = levelGains(std::vector<float>(300, c.level));
    ASSERT_EQ(gains.size(), 300u);
    for (size_t f = 0; f < gains.size(); ++f) ASSERT_NEAR(gains[f], c.gain, 1e-9) << c.level << " " << f;
  }
  EXPECT_TRUE(levelGains({}).empty());
}

TEST(LevelGains, StepUpIsPlannedFiveFramesAhead) {
  std::vector<float> levels(1500, -30.0f);
  for (size_t f = 1000; f < levels.size(); ++f) levels[f] = -10.0f;
  const std::vector<double> gains = levelGains(levels);
  for (int f = 0; f <= 994; ++f) ASSERT_EQ(gains[f], 0.0) << f;
  // Frame 995 already takes the gain for frame 1000, -18 - (-10) = -8. The earlier frames are 20
  // dB below the loud part and stay at 0, and the first gain after them applies at once, without a
  // glide.
  for (int f = 995; f < 1500; ++f) ASSERT_NEAR(gains[f], -8.0, 1e-9) << f;
}

TEST(LevelGains, FallsFasterThanItRises) {
  // Every frame active; the target gain moves between +2 and +12 dB at frame 1000.
  auto after = [](float before, float later) {
    std::vector<float> levels(1600, before);
    for (size_t f = 1000; f < levels.size(); ++f) levels[f] = later;
    return levelGains(levels);
  };
  const std::vector<double> rising = after(-20.0f, -30.0f), falling = after(-30.0f, -20.0f);
  EXPECT_NEAR(rising[990], 2.0, 1e-9);
  EXPECT_NEAR(falling[990], 12.0, 1e-9);
  for (int f : {1100, 1300, 1599}) {
    // Both are the share of the 10 dB move completed by frame f, so the two directions compare
    // directly.
    const double risen = (rising[f] - 2.0) / 10.0, fallen = (12.0 - falling[f]) / 10.0;
    EXPECT_GT(risen, 0.0) << f;
    EXPECT_GT(fallen, risen + 0.05) << f;
  }
}

TEST(LevelGains, FewerThanFiveFramesTakeTheLastLevel) {
  const std::vector<double> gains = levelGains(std::vector<float>{-140.0f, -140.0f, -30.0f});
  ASSERT_EQ(gains.size(), 3u);
  for (double g : gains) EXPECT_NEAR(g, 12.0, 1e-9);
}

TEST(FrameLevels, EnergyToDbAndSamplesPastTheLastFrame) {
  std::vector<double> energies(2, 0.0);
  int64_t position = 0;
  std::vector<float> block(500, 0.5f);
  accumulateEnergy(block, position, energies);
  // Frame 0 takes 480 samples of the first block. Frame 1 takes its last 20 and 460 of this one;
  // the remaining 140 have no frame, but the position still counts them.
  accumulateEnergy(std::vector<float>(600, 2.0f), position, energies);  // 140 past frame 1
  EXPECT_EQ(position, 1100);
  EXPECT_DOUBLE_EQ(energies[0], 480 * 0.25);
  EXPECT_DOUBLE_EQ(energies[1], 20 * 0.25 + 460 * 4.0);
  const std::vector<float> levels = frameLevels(energies);
  EXPECT_FLOAT_EQ(levels[0], static_cast<float>(10.0 * std::log10(0.25 + 1e-14)));
  EXPECT_FLOAT_EQ(frameLevels(std::vector<double>{0.0})[0], -140.0f);
}

TEST(MeasureLevels, EnergiesOfTheTiltedAndMudEqualisedSourceSignal) {
  const int64_t n = 140000;
  const test::NoiseSources in(n, 4);
  const std::vector<double> f = {0.0, 0.01, 0.2, 1.0}, gains = {0.5, 0.5, 1.5, 1.0};
  const std::vector<float> taps = designFIR(4097, f, gains);

  std::vector<double> fractions;
  const std::vector<double> energies =
      measureLevels(in.sources, in.fill, taps, n, [&](double p) { fractions.push_back(p); });
  EXPECT_EQ(fractions.size(), 3u);
  EXPECT_EQ(fractions.back(), 0.7);

  SourceBlocks blocks(in.sources);
  const std::vector<float> y = DynamicEq::mud().applyWhole(convolveFFT(blocks.next(0, n), taps));
  // 140000 samples hold 291 whole frames; the last 320 samples are not measured.
  std::vector<double> expected(n / 480, 0.0);
  int64_t position = 0;
  accumulateEnergy(y, position, expected);
  ASSERT_EQ(energies.size(), expected.size());
  for (size_t i = 0; i < energies.size(); ++i) ASSERT_NEAR(energies[i], expected[i], expected[i] * 1e-5) << i;
}

}  // namespace
}  // namespace nrv::voice::clear_chain
