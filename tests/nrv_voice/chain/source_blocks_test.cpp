/*
 * Checks how per-frame values turn into smooth per-sample weights, and how those weights shape the
 * blocks of a take. A smoother holds each value for 480 samples and averages over a 480-sample
 * window centred on the sample, with everything outside the signal counted as zero. The block
 * source multiplies the scaled take by the plan's mean and adds filtered noise weighted by the
 * dip's mean. Blocks are requested in order, because the noise stream must advance with the
 * position even where it is not heard.
 */
#include "nrv_voice/chain/source_blocks.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nrv::voice::clear_chain {
namespace {

TEST(FrameSmoother, OneFrameHalvesAtTheEdges) {
  FrameSmoother s({1.0}, 480);
  EXPECT_DOUBLE_EQ(s.mean(0), 0.5);
  EXPECT_DOUBLE_EQ(s.mean(240), 1.0);
  // The window spans samples 239 to 718, of which 241 exist. The divisor stays 480, so the mean
  // falls off at the ends of the signal.
  EXPECT_DOUBLE_EQ(s.mean(479), 241.0 / 480.0);
}

TEST(FrameSmoother, StepRampsOver480SamplesCentredOnTheBoundary) {
  const int64_t k = 5;
  std::vector<double> values(10, 0.0);
  for (int64_t f = k; f < 10; ++f) values[f] = 1.0;
  FrameSmoother s(values, 4800);
  const int64_t edge = 480 * k;
  EXPECT_DOUBLE_EQ(s.mean(edge - 241), 0.0);
  EXPECT_DOUBLE_EQ(s.mean(edge - 240), 0.0);
  // The window ends 120 samples past the boundary, so a quarter of it sees the value 1.
  EXPECT_DOUBLE_EQ(s.mean(edge - 120), 0.25);
  EXPECT_DOUBLE_EQ(s.mean(edge), 0.5);
  EXPECT_DOUBLE_EQ(s.mean(edge + 120), 0.75);
  EXPECT_DOUBLE_EQ(s.mean(edge + 240), 1.0);
  for (int64_t n = edge - 240; n < edge + 240; ++n) {
    ASSERT_NEAR(s.mean(n + 1) - s.mean(n), 1.0 / 480.0, 1e-12) << n;
  }
}

TEST(FrameSmoother, SamplesPastTheLastFrameKeepItsValue) {
  FrameSmoother s({1.0, 2.0}, 1100);  // 140 samples belong to no frame
  // The second value covers its own 480 samples and the 140 left over: 480 + 960 + 280 = 1720.
  EXPECT_DOUBLE_EQ(s.integral(1100), 3.0 * 480.0 + 2.0 * 140.0);
  EXPECT_DOUBLE_EQ(s.mean(859), 2.0);
  EXPECT_DOUBLE_EQ(s.mean(1099), 2.0 * 241.0 / 480.0);
}

TEST(FrameSmoother, NoValuesIsZeroEverywhere) {
  FrameSmoother s({}, 1000);
  for (int64_t n : {0, 500, 999}) EXPECT_EQ(s.mean(n), 0.0);
}

// The block form must give each sample's mean bit for bit: every pass and
// the final stage read their smoothers through it.
TEST(FrameSmoother, MeansOfABlockAreTheMeansOfItsSamples) {
  std::vector<double> values(40);
  // Irregular values make a different order of summation show up as a rounding difference.
  for (size_t k = 0; k < values.size(); ++k) values[k] = std::sin(0.7 * static_cast<double>(k)) * 3.3 + 0.1 * k;
  // In turn: frames that fit the signal exactly, a last frame cut short, a signal running 3 frames
  // and 5 samples past the values, no values, and a signal shorter than one frame.
  const FrameSmoother shapes[] = {FrameSmoother(values, 40 * 480), FrameSmoother(values, 40 * 480 - 317),
                                  FrameSmoother(values, 43 * 480 + 5), FrameSmoother({}, 5000),
                                  FrameSmoother({0.25}, 300)};
  for (const FrameSmoother& s : shapes) {
    // Starts 239 and 240 straddle the point where the window stops reaching before sample 0; the
    // last three make the block cross the end or lie wholly past it.
    for (int64_t start : {int64_t{0}, int64_t{1}, int64_t{239}, int64_t{240}, int64_t{4321}, s.length() - 700,
                          s.length() - 1, s.length() + 1000}) {
      if (start < 0) continue;
      std::vector<double> got(1500);
      s.means(start, got);
      for (int64_t i = 0; i < 1500; ++i) ASSERT_EQ(got[i], s.mean(start + i)) << s.length() << " " << start + i;
    }
  }
}

// The range is half-open, and a true result promises that every mean in it is zero. Frames 3 and 4
// hold samples 1440 to 2399, so the window at 1201 just touches 1440 and the one at 2640 starts
// just after 2399.
TEST(FrameSmoother, ZeroOverCoversTheHalfWindowAndThePastTheEnd) {
  // Frames 3 and 4 are non-zero: the means at samples 1201 ... 2639 reach them.
  FrameSmoother s({0, 0, 0, 0.5, 0.25, 0, 0}, 4000);
  EXPECT_TRUE(s.zeroOver(0, 1200));
  EXPECT_FALSE(s.zeroOver(0, 1202));
  EXPECT_GT(s.mean(1201), 0.0);
  EXPECT_GT(s.mean(2639), 0.0);
  EXPECT_TRUE(s.zeroOver(2640, 5000));
  EXPECT_FALSE(s.zeroOver(2639, 2640));
  // An empty range is zero even in the middle of the non-zero stretch.
  EXPECT_TRUE(s.zeroOver(1500, 1500));
  for (int64_t n = 0; n < 1200; ++n) ASSERT_EQ(s.mean(n), 0.0) << n;
  for (int64_t n = 2640; n < 4000; ++n) ASSERT_EQ(s.mean(n), 0.0) << n;
  // Past the last frame the last value holds.
  FrameSmoother last({0, 1}, 4000);
  EXPECT_FALSE(last.zeroOver(3000, 3001));
  EXPECT_TRUE(FrameSmoother({}, 100).zeroOver(0, 100));
}

// A sawtooth with a period of 700 samples, out of step with the 480-sample frames, so that a
// misplaced block shows.
std::vector<float> ramp(int64_t n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) x[i] = 0.001f * static_cast<float>(i % 700) - 0.3f;
  return x;
}

TEST(SourceBlocks, FullPlanIsTheTakeAtTheGainRampedAtTheEnds) {
  const int64_t n = 4800;
  MemoryTake take(ramp(n));
  FrameSmoother plan(std::vector<double>(10, 1.0), n), dip({}, n);
  SourceInputs inputs{&take, 2.5f, &plan, &dip, std::nullopt};
  SourceBlocks blocks(inputs);
  // Declarators are evaluated left to right, so the block at 0 is made before the one at 1000.
  std::vector<float> a = blocks.next(0, 1000), b = blocks.next(1000, n - 1000);
  a.insert(a.end(), b.begin(), b.end());
  for (int64_t i = 0; i < n; ++i) {
    const float scaled = 2.5f * take.samples[i];
    // Near the ends the window hangs over the take: the weight is 240/480 at sample 0, reaches 1
    // at sample 240 and falls to 241/480 at the last sample.
    const double m = i < 240 ? (240.0 + i) / 480.0 : i >= n - 240 ? (240.0 + n - i) / 480.0 : 1.0;
    ASSERT_FLOAT_EQ(a[i], static_cast<float>(m * scaled)) << i;
  }
  EXPECT_FLOAT_EQ(a[240], 2.5f * take.samples[240]);
}

TEST(SourceBlocks, EmptyPlanLeavesOnlyRoomToneWhereTheDipIsPositive) {
  const int64_t n = 9600;
  MemoryTake take(ramp(n));
  std::vector<double> dipValues(20, 0.0);
  for (int f = 10; f < 20; ++f) dipValues[f] = 0.5;
  FrameSmoother plan({}, n), dip(dipValues, n);
  std::vector<float> filter(64, 0.0f);
  filter[0] = 0.1f;
  filter[3] = -0.05f;
  SourceInputs inputs{&take, 1.0f, &plan, &dip, filter};

  // The noise stays aligned with the positions although the first block,
  // where the dip is 0, skips it.
  room_tone::Stream reference(filter, NormalNoise(kRoomToneSeed));
  std::vector<float> noise = reference.next(2400), rest = reference.next(n - 2400);
  noise.insert(noise.end(), rest.begin(), rest.end());

  SourceBlocks blocks(inputs);
  std::vector<float> out = blocks.next(0, 2400);
  std::vector<float> second(take.samples.begin() + 2400, take.samples.end());
  // form() works in place on take samples already read, and must carry on from where next()
  // stopped.
  blocks.form(2400, second);
  out.insert(out.end(), second.begin(), second.end());
  for (int64_t i = 0; i < n; ++i) {
    const double d = dip.mean(i);
    // Repeats the double product and the cast to float, as the comparison below is exact.
    const float expected = d > 0 ? 0.0f + static_cast<float>(d * noise[i]) : 0.0f;
    ASSERT_EQ(out[i], expected) << i;
  }
  // The window of sample 4559 ends before 4800, where the dip begins.
  EXPECT_EQ(out[4799 - 240], 0.0f);
  EXPECT_NE(out[6000], 0.0f);
}

}  // namespace
}  // namespace nrv::voice::clear_chain
