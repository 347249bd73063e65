/*
 * Checks how bursts of high-band level that a processed take lost are found and then filled back
 * with shaped noise. Detection compares per-frame levels of the original and processed takes and
 * yields a curve with one value per 256 samples; that curve becomes sample runs, and a filler adds
 * noise to blocks inside those runs. Hand-made levels pin down the detection limits, and hand-made
 * curves check that neither block splitting nor caching changes a sample of the fill. A synthetic
 * take finally goes through the whole path, from band energies to filled output.
 */
#include "nrv_voice/chain/sibilance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "nrv_voice/chain/streaming_stft.h"
#include "tests/nrv_voice/test_signals.h"

namespace nrv::voice::clear_chain {
namespace {

constexpr double kRate = kSibilanceFramesPerSecond;

// Levels where every frame is voiced (equal mid levels) and the original's
// high band bursts to -10 dB on the given runs, which the processed take lost.
struct Levels {
  // The order matters, because bursts() fills the struct by position: high band, mid band,
  // processed high band.
  std::vector<float> high, mid, processed;
};

// Each run is {start, length} in frames and must lie within n, since the writes are not
// bounds-checked.
Levels bursts(int64_t n, std::initializer_list<std::pair<int64_t, int64_t>> runs) {
  Levels l{std::vector<float>(n, -60.0f), std::vector<float>(n, -20.0f), std::vector<float>(n, -60.0f)};
  for (auto [start, length] : runs) {
    for (int64_t t = start; t < start + length; ++t) l.high[t] = -10.0f;
  }
  return l;
}

// Both length limits are inclusive, and a run that is too long is dropped whole rather than cut to
// 37 frames.
TEST(Sibilance, OnlyRunsOf8To37FramesAreKept) {
  struct Case {
    int64_t length, frames;
  };
  for (Case c : {Case{7, 0}, Case{8, 8}, Case{37, 37}, Case{38, 0}}) {
    Levels l = bursts(2000, {{500, c.length}});
    SibilanceDetection d = sibilance(l.high, l.mid, l.processed, kRate);
    EXPECT_EQ(d.frames, c.frames) << c.length;
    EXPECT_EQ(d.curve.empty(), c.frames == 0) << c.length;
  }
  // Gaps of well over 100 frames keep the four runs separate, so each is judged alone: 0 + 8 + 37
  // + 0 = 45.
  Levels all = bursts(2000, {{100, 7}, {300, 8}, {500, 37}, {700, 38}});
  EXPECT_EQ(sibilance(all.high, all.mid, all.processed, kRate).frames, 45);
}

TEST(Sibilance, CurveAroundAnEightFrameRun) {
  const int64_t s = 300;
  Levels l = bursts(1000, {{s, 8}});
  SibilanceDetection d = sibilance(l.high, l.mid, l.processed, kRate);
  ASSERT_EQ(d.curve.size(), 1000u);
  for (int64_t t = 0; t < 1000; ++t) {
    double expected = 0.0;
    // The run covers frames 300 to 307, and full strength reaches 7 frames beyond it on both
    // sides: 293 to 314. Two ramp frames of 0.6 and 0.2 follow at each end.
    if (t >= s - 7 && t <= s + 14) expected = 1.0;
    if (t == s - 8 || t == s + 15) expected = 0.6;
    if (t == s - 9 || t == s + 16) expected = 0.2;
    ASSERT_NEAR(d.curve[t], expected, 1e-12) << t;
  }
  // The sample run: from where the interpolated curve leaves 0 to where it
  // returns to 0.
  const std::vector<voice::Run> runs = sibilanceRuns(d.curve, 1000 * 256);
  ASSERT_EQ(runs.size(), 1u);
  // Frame 290 is the last zero before the bump, so the run starts one sample after it, at 256 *
  // 290 + 1 = 74241. Frame 317 is the first zero after it, and its sample 81152 is the exclusive
  // end.
  EXPECT_EQ(runs[0], (voice::Run{256 * (s - 10) + 1, 256 * (s + 17), true}));
}

TEST(Sibilance, OnlyWithin28FramesOfVoicing) {
  // Voiced frames 0 ... 99 (mid -20 dB), unvoiced after (-80 dB).
  auto frames = [](int64_t start) {
    Levels l = bursts(1000, {{start, 8}});
    for (int64_t t = 100; t < 1000; ++t) l.mid[t] = -80.0f;
    return sibilance(l.high, l.mid, l.processed, kRate).frames;
  };
  EXPECT_EQ(frames(120), 8);  // last frame 127: 28 frames from frame 99
  // Frames out of reach of voicing are removed before the length is tested: the 7 that remain fall
  // short of the minimum of 8 and nothing is kept.
  EXPECT_EQ(frames(121), 0);  // frame 128 is out, leaving 7
}

TEST(Sibilance, ConditionsOnTheBands) {
  struct Case {
    float high, mid, processed;
    bool flagged;
  };
  // The second row is exactly 3 dB over its mid band, so that limit is strict. The third is 19 dB
  // over the floor. In the last the processed level is 12 dB below the original and still counts
  // as kept.
  const Case cases[] = {
      {-10, -20, -60, true},
      {-10, -13, -60, false},   // not 3 dB over its mid band
      {-41, -80, -80, false},   // not 20 dB over its floor of -60
      {-10, -20, -22, false},   // the processed take kept it
  };
  for (const Case& c : cases) {
    Levels l = bursts(1000, {});
    // Ten frames lie inside the accepted 8 to 37, so only the levels decide the outcome.
    for (int64_t t = 400; t < 410; ++t) {
      l.high[t] = c.high;
      l.mid[t] = c.mid;
      l.processed[t] = c.processed;
    }
    EXPECT_EQ(sibilance(l.high, l.mid, l.processed, kRate).frames > 0, c.flagged) << c.high << " " << c.mid;
  }
  // A NaN level neither flags nor breaks the floor.
  Levels l = bursts(1000, {{300, 8}});
  l.high[10] = NAN;
  EXPECT_EQ(sibilance(l.high, l.mid, l.processed, kRate).frames, 8);
}

using test::noise;

// A curve with one bump that starts near the take's start and one that ends
// near its end, over 48 000 samples.
std::vector<double> twoBumps() {
  // 48 000 samples at 256 per frame need 1 + ceil(187.5) = 189 curve values.
  std::vector<double> curve(189, 0.0);
  for (int t = 5; t < 15; ++t) curve[t] = 0.5;
  for (int t = 175; t < 186; ++t) curve[t] = 1.0;
  return curve;
}

// Compares the filler with fills built by hand, then with itself over several block sizes.
// Equality is exact, so the noise must be drawn in the same order however the take is split.
TEST(Filler, SplitFillsEqualTheWholeAndSegmentsStopAtTheTakesEnds) {
  const int64_t n = 48000;
  MemoryTake take(noise(n, 3, 0.1));
  const std::vector<double> curve = twoBumps();
  const std::vector<voice::Run> runs = sibilanceRuns(curve, n);
  ASSERT_EQ(runs.size(), 2u);
  // These two preconditions make the test meaningful: with 4800 samples of context on each side,
  // the first segment would begin before 0 and the second would end past n.
  ASSERT_LT(runs[0].start, 4800);
  ASSERT_GT(runs[1].end + 4800, n);

  Filler whole(take, 2.0f, runs, curve, n);
  // Overlaying on zeros leaves the fills alone in the result.
  const std::vector<float> all = whole.overlay(std::vector<float>(n, 0.0f), 0);

  // The same fills made from segments cut at 0 and at the take's end.
  NormalNoise g(kFillerSeed);
  std::vector<float> expected(n, 0.0f);
  for (const voice::Run& run : runs) {
    // The runs are 1025 to 3840 and 44545 to 47616, which gives segments of 0 to 8640 and 39745 to
    // 48000 after clipping.
    const int64_t a = std::max<int64_t>(run.start - 4800, 0), z = std::min<int64_t>(run.end + 4800, n);
    std::vector<float> segment = take.read(a, z - a);
    for (float& x : segment) x *= 2.0f;
    std::vector<float> fill = sibilanceFill(segment, a, run.start, run.end, g, curve, 256);
    for (size_t i = 0; i < fill.size(); ++i) expected[run.start + i] += fill[i];
  }
  EXPECT_EQ(all, expected);

  // Blocks of 1000 cut a run into several parts, 4321 does not divide the take, and 47999 leaves a
  // last block of one sample. Every size gets a fresh filler, as the blocks are passed from
  // position 0 onwards.
  for (int64_t block : {1000, 4321, 47999}) {
    Filler pieces(take, 2.0f, runs, curve, n);
    std::vector<float> got;
    for (int64_t b = 0; b < n; b += block) {
      std::vector<float> part = pieces.overlay(std::vector<float>(std::min(block, n - b), 0.0f), b);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, all) << block;
  }
}

// Later passes take the fills the first one kept and skip their noise: the
// same blocks whether a run's fill was kept or made again, also when the
// budget keeps only the first run.
TEST(Filler, KeptFillsGiveTheSameBlocksAsMadeOnes) {
  const int64_t n = 48000;
  MemoryTake take(noise(n, 3, 0.1));
  const std::vector<double> curve = twoBumps();
  const std::vector<voice::Run> runs = sibilanceRuns(curve, n);
  Filler alone(take, 2.0f, runs, curve, n);
  const std::vector<float> expected = alone.overlay(std::vector<float>(n, 0.0f), 0);

  // 3840 - 1025 = 2815 samples, exactly the room the first fill needs; the second run is longer
  // and no longer fits.
  const size_t firstRun = static_cast<size_t>(runs[0].end - runs[0].start);
  for (size_t budget : {size_t{0}, firstRun, kFillCacheSamples}) {
    FillCache cache(budget);
    // The cache outlives the fillers: the first pass can store fills, and the two later ones, each
    // with a new filler, can reuse them.
    for (int pass = 0; pass < 3; ++pass) {
      Filler filler(take, 2.0f, runs, curve, n);
      filler.share(&cache);
      std::vector<float> got;
      for (int64_t b = 0; b < n; b += 4321) {
        std::vector<float> part = filler.overlay(std::vector<float>(std::min<int64_t>(4321, n - b), 0.0f), b);
        got.insert(got.end(), part.begin(), part.end());
      }
      ASSERT_EQ(got, expected) << budget << " " << pass;
    }
    // Fills are looked up by run index. A budget equal to the fill's length is enough to keep it.
    EXPECT_EQ(cache.find(0).has_value(), budget >= firstRun) << budget;
    EXPECT_EQ(cache.find(1).has_value(), budget == kFillCacheSamples) << budget;
  }
}

TEST(Filler, NoRunsLeaveTheBlockUnchanged) {
  MemoryTake take(noise(1000, 3, 0.1));
  Filler filler(take, 1.0f, {}, {}, 1000);
  const std::vector<float> block = noise(500, 4, 1.0);
  EXPECT_EQ(filler.overlay(block, 0), block);
  EXPECT_EQ(filler.overlay(block, 500), block);
  EXPECT_TRUE(sibilanceRuns({}, 1000).empty());
}

TEST(BandLevel, SumOfBinPowersInDb) {
  const std::vector<float> re = {1, 2, 3}, im = {0, 1, 0};
  // The range is half-open: bin 1 gives 4 + 1 and bin 2 gives 9 + 0. The added 1e-14 keeps the
  // logarithm finite and sets the level of an empty range, -140 dB.
  EXPECT_DOUBLE_EQ(bandLevel(re, im, {1, 3}), 10.0 * std::log10(5.0 + 9.0 + 1e-14));
  EXPECT_EQ(bandLevel(re, im, {2, 2}), -140.0);
}

// 4 s of voiced tones; the original also has three 100 ms bursts of 5-10 kHz
// noise that the restored take lacks.
TEST(SibilanceRestoration, LostBurstsAreFlaggedAndFilledBack) {
  const int64_t n = 4 * 48000;
  std::vector<float> restored(n), original(n);
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    restored[i] = static_cast<float>(0.05 * (std::sin(2 * std::numbers::pi * 300 * t) +
                                             std::sin(2 * std::numbers::pi * 700 * t) +
                                             std::sin(2 * std::numbers::pi * 1500 * t)));
  }
  original = restored;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> phase(0.0, 2 * std::numbers::pi);
  std::vector<std::pair<double, double>> partials;
  // Forty partials from 5200 to 9685 Hz stay inside the analysed high band, and the fixed seed
  // makes their phases repeatable.
  for (int k = 0; k < 40; ++k) partials.push_back({5200.0 + 115.0 * k, phase(random)});
  const int64_t burstStarts[] = {48000, 96000, 144000};
  for (int64_t b : burstStarts) {
    // 4800 samples are 18.75 frames of 256, well within the run lengths that detection accepts.
    for (int64_t i = b; i < b + 4800; ++i) {
      double v = 0.0;
      for (auto [f, p] : partials) v += std::sin(2 * std::numbers::pi * f * i / 48000.0 + p);
      original[i] += static_cast<float>(0.04 * v);
    }
  }
  MemoryTake originalTake(original), restoredTake(restored);
  float peak = 0.0f;
  for (float x : original) peak = std::max(peak, std::abs(x));
  // Brings the original's peak to -6 dB. Both takes get this same gain, so their difference stays
  // comparable.
  const float gain = static_cast<float>(std::pow(10.0, (-6.0 - 20.0 * std::log10(peak + 1e-12)) / 20.0));

  StreamingSTFT analysis(1024, n, false);
  std::vector<double> highEnergy, midEnergy;
  const BinRange high = analysis.spectrogram().bins(5000, 10000), mid = analysis.spectrogram().bins(300, 3000);
  // Energies are measured at unit gain; the gain enters later, in bandLevels().
  analysis.pushBands(original, high, mid, highEnergy, midEnergy);
  analysis.finishBands(high, mid, highEnergy, midEnergy);

  // A plan of ones lets the restored take through, and the empty dip is zero everywhere, so no
  // room tone is added.
  FrameSmoother plan(std::vector<double>(n / 480, 1.0), n), dip({}, n);
  SourceInputs sources{&restoredTake, gain, &plan, &dip, std::nullopt};
  std::vector<double> fractions;
  const std::vector<float> processed =
      measureProcessedHigh(sources, n, [&](double p) { fractions.push_back(p); });
  // Progress runs from 0.2 to 0.35 over blocks of 65 536 samples, with the last position clamped
  // to n: about 0.2512, 0.3024 and 0.35.
  EXPECT_EQ(fractions, (std::vector<double>{0.2 + 0.15 * 65536 / n, 0.2 + 0.15 * 131072 / n, 0.35}));

  SibilanceDetection d = sibilance(bandLevels(highEnergy, gain), bandLevels(midEnergy, gain), processed, kRate);
  ASSERT_GT(d.frames, 0);
  const std::vector<voice::Run> runs = sibilanceRuns(d.curve, n);
  // Must stop the test on failure, because the loop below uses the run index to look up
  // burstStarts.
  ASSERT_EQ(runs.size(), 3u);

  FillInputs fillInputs{&originalTake, gain, runs, d.curve, n};
  Filler filler = fillInputs.make();
  std::vector<float> out;
  for (int64_t b = 0; b < n; b += kBlockSamples) {
    std::vector<float> block = sources.restored->read(b, std::min(kBlockSamples, n - b));
    for (float& x : block) x *= gain;
    block = filler.overlay(std::move(block), b);
    out.insert(out.end(), block.begin(), block.end());
  }
  for (size_t r = 0; r < runs.size(); ++r) {
    const int64_t b = burstStarts[r];
    EXPECT_LT(runs[r].start, b);
    EXPECT_GT(runs[r].end, b + 4800);
    double burst = 0.0, fill = 0.0;
    // Leaves out 1000 samples at each end of the burst, so that only its inner part is measured.
    for (int64_t i = b + 1000; i < b + 3800; ++i) {
      const double lost = gain * (original[i] - restored[i]);
      const double added = out[i] - gain * restored[i];
      burst += lost * lost;
      fill += added * added;
    }
    // The fill is noise and cannot match the lost burst sample by sample, so only their energies
    // are compared.
    const double ratioDb = 10.0 * std::log10(fill / burst);
    EXPECT_GT(ratioDb, -4.0) << r;
    EXPECT_LT(ratioDb, 3.0) << r;
  }
  // Away from the bursts the restored take passes unchanged.
  for (int64_t i = 0; i < runs[0].start; ++i) ASSERT_EQ(out[i], gain * restored[i]) << i;
}

}  // namespace
}  // namespace nrv::voice::clear_chain
