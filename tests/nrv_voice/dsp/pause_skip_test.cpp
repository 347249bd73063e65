/*
 * Exercises pause detection from audio samples to the mask of frames that may be skipped.
 * PauseSkip first analyzes a take into band levels, noise floors and quiet flags, and skipMask
 * then turns the flags into marks; the table tests call pauseSkipMask on hand-made flags instead.
 * Frames start 480 samples apart and look at 1024 samples, with 100 frames to the second.
 * Computing a mask also edits the quiet flags, so comparisons of those flags must come after the
 * same mask calls.
 */
#include "nrv_voice/dsp/pause_skip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace nrv::voice {
namespace {

// A take that grows: only the first `available` samples of `samples` exist.
class GrowingTake final : public TakeSource {
 public:
  // Only a reference is kept, so the vector must outlive the take.
  explicit GrowingTake(const std::vector<float>& samples) : samples_(samples) {}
  int64_t available() const override { return available_; }
  // Returns exactly `count` samples, with zeros wherever the range leaves the available part: with
  // 1000 available, a read of 200 from 900 gives 100 samples and 100 zeros.
  std::vector<float> read(int64_t start, int64_t count) const override {
    std::vector<float> out(static_cast<size_t>(count), 0.0f);
    for (int64_t i = std::max<int64_t>(start, 0); i < std::min(start + count, available_); ++i) {
      out[static_cast<size_t>(i - start)] = samples_[static_cast<size_t>(i)];
    }
    return out;
  }
  // Public so a test can move the end of the take between analyses; it starts with nothing
  // available.
  int64_t available_ = 0;

 private:
  const std::vector<float>& samples_;
};

// Low room noise with loud noise bursts over the given frame ranges.
std::vector<float> noiseWithBursts(int64_t frames, const std::vector<std::pair<int64_t, int64_t>>& loud) {
  // The extra 544 samples complete the last window: frame `frames - 1` starts at (frames - 1) *
  // 480 and ends 1024 later, at frames * 480 + 544.
  std::vector<float> s(static_cast<size_t>(frames * 480 + 544));
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (float& v : s) v = 0.001f * noise(rng);
  for (auto [a, b] : loud) {
    for (int64_t i = a * 480; i < b * 480; ++i) s[static_cast<size_t>(i)] = 0.3f * noise(rng);
  }
  return s;
}

Mask maskOf(int64_t n, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  Mask m(static_cast<size_t>(n), false);
  for (auto [a, b] : ranges) {
    for (int64_t f = a; f < b; ++f) m[static_cast<size_t>(f)] = true;
  }
  return m;
}

// Undoes maskOf for ordered ranges with gaps between them; ranges that touch come back as one.
std::vector<std::pair<int64_t, int64_t>> trueRanges(const Mask& m) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const Run& r : runs(m)) {
    if (r.value) out.emplace_back(r.start, r.end);
  }
  return out;
}

TEST(PauseSkip, FramesNeedAWholeWindowUnlessTheEndIsKnown) {
  MemoryTake take(std::vector<float>(1023, 0.5f));
  PauseSkip open;
  open.analyze(take);
  EXPECT_TRUE(open.quiet().empty());

  PauseSkip ended;
  // A known end yields one frame per whole 480-sample step, 1023 / 480 = 2, although neither
  // window is full.
  ended.analyze(take, 1023);
  EXPECT_EQ(ended.quiet().size(), 2u);
  MemoryTake longer(std::vector<float>(1503, 0.5f));
  PauseSkip endedLonger;
  endedLonger.analyze(longer, 1023);
  EXPECT_EQ(endedLonger.levels(), ended.levels());  // samples from the end on count as zeros

  MemoryTake exact(std::vector<float>(1024 + 480, 0.0f));
  PauseSkip two;
  two.analyze(exact);
  EXPECT_EQ(two.quiet().size(), 2u);
}

TEST(PauseSkip, SilenceSettlesAtItsFloorAndIsQuietFromTwoSeconds) {
  MemoryTake take(std::vector<float>(300 * 480 + 544, 0.0f));
  PauseSkip skip;
  skip.analyze(take);
  ASSERT_EQ(skip.quiet().size(), 300u);
  for (const auto& levels : skip.levels()) {
    for (float level : levels) EXPECT_FLOAT_EQ(level, -140.0f);
  }
  // A level of -140 falls in half-dB bin (-140 + 160) * 2 = 40, and the floor is that bin's
  // centre, 40.5 * 0.5 - 160 = -139.75.
  for (float floor : skip.floors()) EXPECT_FLOAT_EQ(floor, -139.75f);
  EXPECT_EQ(trueRanges(skip.quiet()), (std::vector<std::pair<int64_t, int64_t>>{{200, 300}}));
}

TEST(PauseSkip, FloorIsTheTenthPercentileOfTheLastThirtySeconds) {
  // Loud for the first 20 s, then room noise with a short burst; checked
  // before and after the histogram's 30 s window starts to slide.
  const int64_t frames = 4000;
  const std::vector<float> samples = noiseWithBursts(frames, {{0, 2000}, {2500, 2510}});
  MemoryTake take(samples);
  for (const int64_t last : {1000, 2100, 2975, 3500, 3975}) {
    PauseSkip skip;
    // Ending the take here gives exactly last + 1 frames, so floors() holds the value as of frame
    // `last`.
    skip.analyze(take, (last + 1) * 480);
    ASSERT_EQ(skip.levels().size(), static_cast<size_t>(last + 1));
    // Expected from the levels themselves: the half-dB bin holding the
    // ceil(10 %) lowest of the last min(frames, 3000) levels.
    const int64_t from = std::max<int64_t>(0, last + 1 - 3000);
    for (int k = 0; k < PauseSkip::kBands; ++k) {
      std::vector<int> bins;
      for (int64_t e = from; e <= last; ++e) {
        bins.push_back(std::clamp(static_cast<int>((skip.levels()[static_cast<size_t>(e)][k] + 160.0f) * 2.0f), 0, 399));
      }
      std::sort(bins.begin(), bins.end());
      // Zero-based index of the chosen level: 1001 levels give ceil(100.1) - 1 = 100, and a full
      // window of 3000 gives 299.
      const size_t rank = static_cast<size_t>(std::ceil(0.1 * static_cast<double>(bins.size()))) - 1;
      EXPECT_FLOAT_EQ(skip.floors()[k], (bins[rank] + 0.5f) * 0.5f - 160.0f) << "frame " << last << " band " << k;
    }
  }
}

TEST(PauseSkip, AnalysisOfAGrowingTakeEqualsOneAnalysis) {
  const int64_t frames = 3400;  // past the histogram's 30 s
  const std::vector<float> samples =
      noiseWithBursts(frames, {{0, 300}, {500, 520}, {900, 1500}, {2000, 2004}, {3100, 3300}});
  // The last frame's window would end 444 samples past this total, so that frame can be analyzed
  // only once the end is given.
  const int64_t total = frames * 480 + 100;
  GrowingTake whole(samples);
  whole.available_ = total;
  PauseSkip once;
  once.analyze(whole, total);
  const Mask gate = maskOf(frames, {{1000, 1100}});
  const Mask expected = once.skipMask(frames, TakeStatus::complete, gate);
  ASSERT_FALSE(trueRanges(expected).empty());

  // Steps just under and exactly one frame apart, and others spanning several frames, vary where
  // an analysis breaks off.
  for (const int64_t step : {479, 480, 1024, 7919, 100000}) {
    GrowingTake take(samples);
    PauseSkip growing;
    Mask partial;
    // The first pass sees an empty take, and the clamp makes the loop leave with exactly `total`
    // available for the closing analysis.
    for (take.available_ = 0; take.available_ < total; take.available_ = std::min(total, take.available_ + step)) {
      growing.analyze(take);
      partial =
          growing.skipMask(take.available_ / 480, TakeStatus::growing, gate);  // changes to quiet stay in the object
    }
    growing.analyze(take, total);
    EXPECT_EQ(growing.levels(), once.levels()) << "step " << step;
    EXPECT_EQ(growing.floors(), once.floors()) << "step " << step;
    EXPECT_EQ(growing.skipMask(frames, TakeStatus::complete, gate), expected) << "step " << step;
    // Both objects have produced their complete mask by now, so both sets of flags include the
    // filled gaps.
    EXPECT_EQ(growing.quiet(), once.quiet()) << "step " << step;
  }
}

TEST(PauseSkip, PauseBetweenBurstsIsSkippedWithItsEdges) {
  // Room noise with loud bursts at 3 ... 5 s and 10 ... 12 s; 13 s in all.
  const int64_t frames = 1300;
  MemoryTake take(noiseWithBursts(frames, {{300, 500}, {1000, 1200}}));
  PauseSkip skip;
  skip.analyze(take, frames * 480);
  // Only the middle pause is long enough. The tail has at most 100 quiet frames and the opening
  // only those from frame 200 on, both short of the 210 a pause needs. The marks keep 30 frames
  // clear of either burst, hence about 530 and 970.
  const auto marked = trueRanges(skip.skipMask(frames, TakeStatus::complete, Mask(frames, false)));
  ASSERT_EQ(marked.size(), 1u);
  // The quiet run starts a frame or three after the burst (window and smoothing).
  EXPECT_NEAR(marked[0].first, 530, 4);
  EXPECT_NEAR(marked[0].second, 970, 4);
}

TEST(PauseSkip, NonFiniteSamplesKeepTheAnalysisGoing) {
  std::vector<float> samples(400 * 480 + 544, 0.0f);
  samples[250 * 480] = NAN;
  samples[300 * 480] = INFINITY;
  MemoryTake take(samples);
  PauseSkip skip;
  skip.analyze(take);
  ASSERT_EQ(skip.quiet().size(), 400u);
  for (float floor : skip.floors()) EXPECT_FLOAT_EQ(floor, -139.75f);
  EXPECT_FALSE(skip.quiet()[250]);
  EXPECT_FALSE(skip.quiet()[300]);
  // A NaN carried along in a running value would never leave it, so a quiet last frame shows the
  // analysis recovered.
  EXPECT_TRUE(skip.quiet()[399]);
}

// Quiet flags: loud, then the given quiet ranges among `count` frames.
Mask quietOf(int64_t count, const std::vector<std::pair<int64_t, int64_t>>& ranges) { return maskOf(count, ranges); }

TEST(PauseSkipMask, Table) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  // Marks leave out 30 frames at either end of a quiet run, and fewer than 150 marks together are
  // dropped: 300 to 510 gives 330 to 480, just enough. While growing, the run is first cut 6
  // frames before the end, so 700 becomes 694 and the marks stop at 664. Gate frames split the
  // marks: with speech at 400 to 450, the 70 marks before it are dropped and 450 to 770 stays.
  const struct {
    const char* name;
    Mask quiet;
    bool final;
    Mask gate;
    int64_t frames;
    Ranges expected;
  } cases[] = {
      {"109 quiet frames: nothing", quietOf(600, {{300, 409}}), true, Mask(600, false), 600, {}},
      {"110 quiet frames: 50 marks, dropped", quietOf(600, {{300, 410}}), true, Mask(600, false), 600, {}},
      {"209 quiet frames: 149 marks, dropped", quietOf(600, {{300, 509}}), true, Mask(600, false), 600, {}},
      {"210 quiet frames: 150 marks", quietOf(600, {{300, 510}}), true, Mask(600, false), 600, {{330, 480}}},
      {"a click of 5 frames is absorbed", quietOf(900, {{300, 500}, {505, 800}}), true, Mask(900, false), 900,
       {{330, 770}}},
      {"a click of 6 frames splits the pause", quietOf(900, {{300, 500}, {506, 800}}), true, Mask(900, false), 900,
       {{536, 770}}},
      {"growing: the last 6 frames are not trusted", quietOf(700, {{300, 700}}), false, Mask(700, false), 700,
       {{330, 664}}},
      {"growing: nor a run ending within them", quietOf(700, {{300, 697}}), false, Mask(700, false), 700,
       {{330, 664}}},
      {"growing: a run ending before them", quietOf(700, {{300, 690}}), false, Mask(700, false), 700, {{330, 660}}},
      {"final: the run's own end", quietOf(700, {{300, 700}}), true, Mask(700, false), 700, {{330, 670}}},
      {"speech in the padded gate is kept", quietOf(900, {{300, 800}}), true, maskOf(900, {{400, 450}}), 900,
       {{450, 770}}},
      {"marks stop at the frame count", quietOf(900, {{300, 800}}), true, Mask(900, false), 600, {{330, 600}}},
      {"marks stop at the gate's end", quietOf(900, {{300, 800}}), true, Mask(550, false), 900, {{330, 550}}},
  };
  for (const auto& c : cases) {
    // pauseSkipMask changes the flags it is given, and the table is const, so it works on a copy.
    Mask quiet = c.quiet;
    const Mask mask = pauseSkipMask(quiet, c.frames, c.final, c.gate);
    // The mask has the requested length even when the gate is shorter or the quiet flags run
    // longer.
    EXPECT_EQ(mask.size(), static_cast<size_t>(c.frames)) << c.name;
    EXPECT_EQ(trueRanges(mask), c.expected) << c.name;
  }
}

TEST(PauseSkipMask, FillsShortLoudGapsForGood) {
  // Loud runs: 0..3 at the start (kept), 100..105 (filled), 200..206 (kept),
  // and 297..300 reaching the end (kept).
  Mask quiet = maskOf(300, {{3, 100}, {105, 200}, {206, 297}});
  // The returned mask is ignored, since the lasting edit to `quiet` is what is tested. The 5-frame
  // gap joins its neighbours into 3 to 200, the 6-frame one stays, and the 3-frame loud runs at
  // the ends stay because they lack quiet on one side.
  pauseSkipMask(quiet, 300, true, Mask(300, false));
  EXPECT_EQ(trueRanges(quiet), (std::vector<std::pair<int64_t, int64_t>>{{3, 200}, {206, 297}}));
}

}  // namespace
}  // namespace nrv::voice
