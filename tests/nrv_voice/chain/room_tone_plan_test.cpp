/*
 * Checks how room tone is planned from a take and its speech plan. Gaps are gated frames outside
 * the speech mask; the frames beside them, or else quiet frames, are measured to give a noise
 * filter and its level, and a dip curve covers the gaps. The tests take these steps one at a time
 * on small masks and seeded noise, then run them together through planRoomTone.
 */
#include "nrv_voice/chain/room_tone_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "nrv_voice/dsp/normal_noise.h"

namespace nrv::voice::clear_chain {
namespace {

std::vector<int64_t> frameList(int64_t count, int64_t first = 0) {
  std::vector<int64_t> frames(static_cast<size_t>(count));
  std::iota(frames.begin(), frames.end(), first);
  return frames;
}

// Ten edge frames are enough to be used alone; with nine, the quiet list is tried instead. Nine of
// each give nothing, as the lists are not joined. A quiet list of 4000 is thinned to every 4th
// frame, one of 3999 is kept whole.
TEST(RoomToneFrames, ChoiceTable) {
  struct Case {
    int64_t edges, quiet;
    int64_t chosen;      // frames measured
    int64_t firstFrame;  // to tell which list: edges start at 1000, quiet at 0
  };
  const Case cases[] = {
      {10, 0, 10, 1000}, {9, 12, 12, 0}, {9, 9, 0, -1}, {0, 3999, 3999, 0}, {0, 4000, 1000, 0},
  };
  // The quiet frames go first and the edge frames second, the reverse of the order in the table.
  for (const Case& c : cases) {
    const std::vector<int64_t> chosen = room_tone::chosenFrames(frameList(c.quiet), frameList(c.edges, 1000));
    ASSERT_EQ(static_cast<int64_t>(chosen.size()), c.chosen) << c.edges << " " << c.quiet;
    if (!chosen.empty()) {
      EXPECT_EQ(chosen[0], c.firstFrame);
    }
  }
  const std::vector<int64_t> every4th = room_tone::chosenFrames(frameList(4000), {});
  EXPECT_EQ(every4th[1], 4);
  EXPECT_EQ(every4th.back(), 3996);
  EXPECT_EQ(room_tone::chosenFrames(frameList(3999), {}).back(), 3998);
}

MemoryTake noiseTake(int64_t n, double sigma) {
  NormalNoise g(5);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = static_cast<float>(sigma * g.next());
  return MemoryTake(std::move(x));
}

TEST(RoomToneMeasure, FilterEnergyIsTheMedianFramePower) {
  MemoryTake take = noiseTake(48000, 0.1);
  auto measured = room_tone::measure(take, frameList(50, 10), {}, 2.0f);
  ASSERT_TRUE(measured.has_value());
  ASSERT_EQ(measured->filter.size(), 1024u);
  double energy = 0.0;
  // Unit white noise through the filter comes out with a variance equal to the sum of the squared
  // taps, so this sum is the power of the room tone it will make.
  for (float t : measured->filter) energy += t * t;
  const double power = std::pow(10.0, measured->levelDb / 10.0);
  EXPECT_NEAR(energy, power, power * 1e-5);
  // A sigma of 0.1 at gain 2 is 0.2, and its square is 0.04.
  EXPECT_NEAR(power, 0.04, 0.006);  // white noise: its variance at the gain
  // Centred on tap 512.
  auto peak = std::max_element(measured->filter.begin(), measured->filter.end(),
                               [](float a, float b) { return std::abs(a) < std::abs(b); });
  EXPECT_EQ(peak - measured->filter.begin(), 512);
}

TEST(RoomToneMeasure, FrameZeroReadsZerosBeforeTheTake) {
  // Only the first 752 samples have sound: frame 0's read covers them all.
  std::vector<float> x(48000, 0.0f);
  NormalNoise g(1);
  for (int i = 0; i < 752; ++i) x[i] = static_cast<float>(0.1 * g.next());
  MemoryTake take(x);
  // Frame 0 is named ten times to reach the number of frames needed, so the median is that frame's
  // own power.
  std::vector<int64_t> frames(10, 0);
  auto measured = room_tone::measure(take, frames, {}, 1.0f);
  ASSERT_TRUE(measured.has_value());
  // Frames 2 to 11 begin at sample 960 or later, past the last sound at 751, so their median power
  // is zero and there is nothing to imitate.
  EXPECT_FALSE(room_tone::measure(take, frameList(10, 2), {}, 1.0f).has_value());
}

TEST(RoomToneMeasure, SilenceAndTooFewFramesGiveNothing) {
  MemoryTake silence(std::vector<float>(48000, 0.0f));
  EXPECT_FALSE(room_tone::measure(silence, frameList(40), {}, 1.0f).has_value());
  MemoryTake noise = noiseTake(48000, 0.1);
  EXPECT_FALSE(room_tone::measure(noise, frameList(9), frameList(9, 20), 1.0f).has_value());
}

TEST(RoomToneMeasure, InfiniteSampleGivesNoRoomTone) {
  // The spectrum turns NaN, so the filter's energy is no number: no room tone;
  // the infinite sample itself is left to the output stage's finiteness check.
  MemoryTake take = noiseTake(48000, 0.1);
  take.samples[480 * 12 + 100] = INFINITY;
  // Both lists, frames 10 to 20 and 10 to 49, contain frame 12 with the infinite sample; one such
  // frame is enough to give up, even among 40.
  for (int64_t frames : {11, 40}) EXPECT_FALSE(room_tone::measure(take, frameList(frames, 10), {}, 1.0f)) << frames;
}

// Inside a gap the curve falls 0.2 dB per frame from the nearer end and stops at -6 dB after 30
// frames; outside it is 0. Frame 79 is 29 frames in, at -5.8 dB, and frame 120 mirrors it, 29
// frames before the last gap frame 149.
TEST(DipCurve, GapRunsOf3And100Frames) {
  Mask gaps(200, false);
  for (int f = 10; f < 13; ++f) gaps[f] = true;
  for (int f = 50; f < 150; ++f) gaps[f] = true;
  const std::vector<double> curve = dipCurve(gaps);
  EXPECT_EQ(curve[9], 0.0);
  EXPECT_DOUBLE_EQ(curve[10], 1.0);
  EXPECT_DOUBLE_EQ(curve[11], std::pow(10.0, -0.2 / 20.0));
  EXPECT_DOUBLE_EQ(curve[12], 1.0);
  EXPECT_EQ(curve[13], 0.0);
  EXPECT_DOUBLE_EQ(curve[50], 1.0);
  EXPECT_DOUBLE_EQ(curve[50 + 29], std::pow(10.0, -5.8 / 20.0));
  for (int f = 50 + 30; f <= 50 + 69; ++f) EXPECT_DOUBLE_EQ(curve[f], std::pow(10.0, -6.0 / 20.0)) << f;
  EXPECT_DOUBLE_EQ(curve[50 + 70], std::pow(10.0, -5.8 / 20.0));
  EXPECT_DOUBLE_EQ(curve[149], 1.0);
}

// Every frame starts out audible and loud, so a test lowers just the energies or levels it is
// about.
SpeechPlan planOf(const Mask& gate, const Mask& mask) {
  SpeechPlan plan;
  plan.gate = gate;
  plan.mask = mask;
  plan.energies.assign(gate.size(), 1.0);
  plan.levels.assign(gate.size(), -20.0f);
  return plan;
}

// Ranges are half open: {5, 20} sets frames 5 to 19.
Mask framesSet(int64_t n, std::initializer_list<std::pair<int64_t, int64_t>> ranges) {
  Mask m(static_cast<size_t>(n), false);
  for (auto [a, b] : ranges) {
    for (int64_t f = a; f < b; ++f) m[f] = true;
  }
  return m;
}

TEST(RoomToneFrames, EdgeFramesAroundGaps) {
  // A gap touching frame 0 has edges only after it; frames between two close
  // gaps are listed for both.
  const Mask gate(40, true);
  SpeechPlan plan = planOf(gate, framesSet(40, {{5, 20}, {23, 30}, {32, 35}}));
  plan.energies[27] = 0.0;
  const Mask gaps = gapMask(plan.gate, plan.mask);
  // Up to five frames on each side of a gap count, without frames of other gaps or of zero energy.
  // Gap 20-22 gives 15-19 and 23-26, as 27 is silent; gap 30-31 gives 25, 26, 28 and 29, then
  // 32-34, since 35 is a gap again.
  const std::vector<int64_t> expected = {5,  6,  7,  8,  9,  15, 16, 17, 18, 19, 23, 24, 25,
                                         26, 25, 26, 28, 29, 32, 33, 34, 32, 33, 34};
  EXPECT_EQ(edgeFrames(gaps, plan), expected);
}

TEST(RoomToneFrames, QuietFramesAreGatedAudibleQuietAndNotSkipped) {
  SpeechPlan plan = planOf(framesSet(10, {{0, 9}}), Mask(10, false));
  plan.levels = {-20, -80, -80, -80, -80, -20, -80, -80, -80, -80};
  plan.energies[2] = 0.0;
  const Mask skip = framesSet(4, {{3, 4}});
  // Frames 0 and 5 are loud, 2 has no energy, 3 is skipped and 9 is not gated. The skip mask ends
  // after frame 3, and the frames past its end count as not skipped.
  EXPECT_EQ(quietFrames(plan, skip), (std::vector<int64_t>{1, 4, 6, 7, 8}));
}

TEST(PlanRoomTone, FlagAndGapsDecideWhetherToMeasure) {
  MemoryTake take = noiseTake(480 * 100, 0.01);
  // The gap at frames 40 to 59 has edge frames 35-39 and 60-64, just the ten that measuring needs.
  SpeechPlan plan = planOf(Mask(100, true), framesSet(100, {{0, 40}, {60, 100}}));
  plan.gain = 1.0f;
  RoomTonePlan on = planRoomTone(take, plan, {}, true);
  ASSERT_TRUE(on.filter.has_value());
  EXPECT_NEAR(*on.roomToneDb, -40.0, 1.0);
  EXPECT_DOUBLE_EQ(on.dip[40], 1.0);

  RoomTonePlan off = planRoomTone(take, plan, {}, false);
  EXPECT_FALSE(off.filter.has_value());
  EXPECT_FALSE(off.roomToneDb.has_value());
  // The dip does not depend on the flag: gaps are lowered the same way whether or not room tone is
  // added.
  EXPECT_EQ(off.dip, on.dip);

  RoomTonePlan noGap = planRoomTone(take, planOf(Mask(100, true), Mask(100, true)), {}, true);
  EXPECT_FALSE(noGap.filter.has_value());
  EXPECT_EQ(noGap.dip, std::vector<double>(100, 0.0));
}

}  // namespace
}  // namespace nrv::voice::clear_chain
