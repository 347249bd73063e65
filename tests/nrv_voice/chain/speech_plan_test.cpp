#include "nrv_voice/chain/speech_plan.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nrv::voice::clear_chain {
namespace {

std::vector<int64_t> trueFrames(const Mask& mask) {
  std::vector<int64_t> frames;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) frames.push_back(static_cast<int64_t>(i));
  }
  return frames;
}

// True from `first` through `last`, inclusive.
bool onlyMarked(const Mask& mask, int64_t first, int64_t last) {
  for (int64_t i = 0; i < static_cast<int64_t>(mask.size()); ++i) {
    if (mask[i] != (i >= first && i <= last)) return false;
  }
  return true;
}

TEST(QuietThreshold, Table) {
  struct Case {
    std::vector<float> levels;
    float expected;
  };
  const Case cases[] = {
      {{}, -60.0f},
      {{-5, -10}, -45.0f},          // median -7.5 less 30, capped at -45
      {{-20, -25}, -52.5f},
      {{-100, -110}, -75.0f},       // -135 raised to -75
      {{-30, -50, -51}, -60.0f},    // only -30 lies within 20 dB of the maximum
      {{NAN, -30, NAN}, -60.0f},    // NaN never counts
      {{NAN}, -75.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(quietThreshold(c.levels), c.expected) << c.levels.size();
  }
}

// Quiet frames at -100 dB with loud (-10 dB) frames at the given positions.
std::vector<float> levelsWithLoud(int64_t n, std::initializer_list<int64_t> loud) {
  std::vector<float> levels(static_cast<size_t>(n), -100.0f);
  for (int64_t f : loud) levels[f] = -10.0f;
  return levels;
}

TEST(SpeechPlan, LoneLoudFrameMarksThirtyFramesEitherSide) {
  Mask plan = speechPlan(levelsWithLoud(300, {100}), Mask(300, true), std::nullopt);
  EXPECT_TRUE(onlyMarked(plan, 70, 130));
  EXPECT_EQ(trueFrames(plan).size(), 61u);
}

TEST(SpeechPlan, InteriorGapsOfUpTo39FramesClose) {
  // Marked 70 ... 130 and (loud frame - 30) ...: gaps of 39 and 40 frames.
  Mask closed = speechPlan(levelsWithLoud(400, {100, 200}), Mask(400, true), std::nullopt);
  EXPECT_TRUE(onlyMarked(closed, 70, 230));
  Mask open = speechPlan(levelsWithLoud(400, {100, 201}), Mask(400, true), std::nullopt);
  EXPECT_EQ(trueFrames(open).size(), 122u);
  EXPECT_FALSE(open[131]);
  EXPECT_FALSE(open[170]);
  EXPECT_TRUE(open[171]);
}

TEST(SpeechPlan, QuietStretchesAtTheEdgesStayUnmarked) {
  Mask plan = speechPlan(levelsWithLoud(100, {40}), Mask(100, true), std::nullopt);
  EXPECT_TRUE(onlyMarked(plan, 10, 70));  // 10 frames before, 29 after stay quiet
}

TEST(SpeechPlan, GateAndShorterListDecide) {
  Mask gate(300, true);
  for (int i = 0; i < 90; ++i) gate[i] = false;
  Mask plan = speechPlan(levelsWithLoud(300, {100}), gate, std::nullopt);
  EXPECT_TRUE(onlyMarked(plan, 90, 130));
  EXPECT_EQ(speechPlan(levelsWithLoud(300, {100}), Mask(120, true), std::nullopt).size(), 120u);
}

TEST(SpeechPlan, QuietSegmentIsJudgedAtMost24DbMoreLeniently) {
  // First 15 s: steady speech at -10 dB peaking at 0 dB. Second: peaks 30 dB
  // lower, 100 frames of speech at -40 dB, then silence with one probe frame.
  const int64_t n = 3000;
  auto plan = [&](float probe) {
    std::vector<float> levels(n, -10.0f), peaks(n, 0.0f);
    for (int64_t f = 1500; f < n; ++f) {
      levels[f] = f < 1600 ? -40.0f : -100.0f;
      peaks[f] = -30.0f;
    }
    levels[2200] = probe;
    return speechPlan(levels, Mask(n, true), std::span<const float>(peaks));
  };
  // Lenient by 24 dB: threshold = (-16 - 30) - 24 = -70; by 30 it would be -75.
  EXPECT_FALSE(plan(-72.0f)[2200]);
  EXPECT_TRUE(plan(-69.0f)[2200]);
  EXPECT_TRUE(plan(-69.0f)[1599]);
  EXPECT_FALSE(plan(-69.0f)[1700]);
}

TEST(PlanSpeech, GainLevelsPauseSkipAndKept) {
  const int64_t frames = 300;
  std::vector<float> peaks(frames, 0.25f);
  std::vector<double> energies(frames, 0.0);
  energies[100] = 480.0 * 0.01;  // mean power 0.01 at unit gain
  Mask skip(frames + 50, false);
  skip[100] = true;
  skip[frames + 10] = true;  // beyond the last frame: ignored

  SpeechPlan plain = planSpeech(0.5f, peaks, energies, Mask(frames, true), {});
  const double g = std::pow(10.0, (-6.0 - 20.0 * std::log10(0.5 + 1e-12)) / 20.0);
  EXPECT_EQ(plain.gain, static_cast<float>(g));
  EXPECT_FLOAT_EQ(plain.levels[100], static_cast<float>(10.0 * std::log10(g * g * 0.01 + 1e-14)));
  EXPECT_FLOAT_EQ(plain.levels[0], -140.0f);
  EXPECT_FLOAT_EQ(plain.peakLevels[0], static_cast<float>(20.0 * std::log10(0.25 * g)));
  EXPECT_TRUE(onlyMarked(plain.mask, 70, 130));
  EXPECT_DOUBLE_EQ(plain.kept, 61.0 / 300.0);

  SpeechPlan skipped = planSpeech(0.5f, peaks, energies, Mask(frames, true), skip);
  EXPECT_FALSE(skipped.mask[100]);
  EXPECT_DOUBLE_EQ(skipped.kept, 60.0 / 300.0);
}

TEST(PlanSpeech, SilentOriginal) {
  std::vector<double> energies(200, 0.0);
  energies[50] = 1e-20;
  SpeechPlan plan = planSpeech(0.0f, std::vector<float>(200, 0.0f), energies, Mask(200, true), {});
  EXPECT_EQ(plan.gain, static_cast<float>(std::pow(10.0, 11.7)));
  for (float p : plan.peakLevels) EXPECT_FLOAT_EQ(p, -240.0f);
  // The restored take alone decides: frame 50 is loud at this gain.
  EXPECT_TRUE(onlyMarked(plan.mask, 20, 80));
}

TEST(PlanSpeech, NoFrames) {
  SpeechPlan plan = planSpeech(0.5f, {}, {}, {}, Mask(3, true));
  EXPECT_TRUE(plan.mask.empty());
  EXPECT_EQ(plan.kept, 0.0);
}

}  // namespace
}  // namespace nrv::voice::clear_chain
