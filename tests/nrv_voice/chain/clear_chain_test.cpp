/*
 * Runs the whole clearing chain on a pair of takes, the original and its restored version, and
 * judges it by the audio file it writes, the report it returns and the progress it gives out. The
 * chain walks the restored take in several passes, first to plan and last to write, so some tests
 * record the reads and the blocks to check that the passes see the same samples. Further cases
 * cover input that is too short, silent, without gate rows or not finite, and the report's JSON
 * form.
 */
#include "nrv_voice/chain/clear_chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "nrv_voice/chain/limiter.h"
#include "nrv_voice/voice_error.h"
#include "tests/nrv_voice/test_signals.h"
#include "tests/test_support.h"

namespace nrv::voice::clear_chain {
namespace {

using test::bursts;
using test::clip;
using test::floatsOf;
using test::speechRows;

constexpr int kRate = 48000;

struct ChainRun {
  Report report;
  std::vector<double> progress;
  std::vector<float> output;
  std::string bytes;
};

// Each run writes into a folder of its own. The file is kept twice, as decoded samples for checks
// on the sound and as raw bytes, so two runs can be compared with nothing lost in decoding.
ChainRun runChain(const TakeSource& original, const TakeSource& restored, int64_t count,
                  const std::vector<GateRow>& rows, RoomTone roomTone, const Mask& pauseSkip = {}) {
  test::TempDir dir;
  ChainRun run;
  run.report = process(original, restored, count, rows, pauseSkip, roomTone, dir / "clear.wav",
                       [&](double p) { run.progress.push_back(p); });
  run.bytes = test::readFile(dir / "clear.wav");
  run.output = readAudio(dir / "clear.wav");
  return run;
}

// Allows 0.01 % above the ceiling. The isfinite test is needed because a NaN compares false with
// any limit and would otherwise pass.
bool allWithinCeiling(const std::vector<float>& x) {
  for (float v : x)
    if (!std::isfinite(v) || std::fabs(v) > StreamingLimiter::kCeiling * 1.0001f) return false;
  return true;
}

TEST(ClearChain, ShortInputIsSilenceWithoutProgress) {
  // 23999 is one sample short of 50 frames of 480 samples, the shortest input the chain works on.
  // The take itself is longer, so it is the count passed in that decides.
  for (int64_t count : {int64_t{0}, int64_t{23999}}) {
    SCOPED_TRACE(count);
    const MemoryTake take(bursts(30000, 0.01, 1));
    const ChainRun run = runChain(take, take, count, speechRows(1), RoomTone::on);
    EXPECT_EQ(run.report, Report{});
    EXPECT_TRUE(run.progress.empty());
    // Even without processing, a file of the requested length is written.
    ASSERT_EQ(static_cast<int64_t>(run.output.size()), count);
    for (float v : run.output) ASSERT_EQ(v, 0.0f);
  }
}

TEST(ClearChain, WholeChainKeepsLengthCeilingProgressAndRepeatsItself) {
  // The extra 123 samples leave a partial frame of 480 and a short last block, so the length check
  // also covers the remainder.
  const int64_t count = 6 * kRate + 123;
  const MemoryTake original(bursts(count, 0.01, 1));
  const MemoryTake restored(bursts(count, 0.0005, 2));
  const ChainRun first = runChain(original, restored, count, speechRows(6.1), RoomTone::on);
  const ChainRun second = runChain(original, restored, count, speechRows(6.1), RoomTone::on);

  ASSERT_EQ(static_cast<int64_t>(first.output.size()), count);
  EXPECT_TRUE(allWithinCeiling(first.output));
  EXPECT_EQ(first.bytes, second.bytes);
  EXPECT_GT(first.report.kept, 0.3);
  EXPECT_LT(first.report.kept, 0.9);
  EXPECT_TRUE(first.report.roomToneDb.has_value());
  EXPECT_EQ(first.report.eqTiltDb.size(), 25u);
  EXPECT_GT(first.report.seconds, 0.0);

  // Each pass ends on its fixed fraction; the whole rises to exactly 1.
  const std::vector<double>& p = first.progress;
  ASSERT_FALSE(p.empty());
  for (size_t i = 1; i < p.size(); ++i) EXPECT_GT(p[i], p[i - 1]) << i;
  // The search compares doubles exactly, so a pass has to report these very values at its end. A
  // sum of small steps that lands close to 0.35 would not be found.
  for (double mark : {0.2, 0.35, 0.5, 0.7}) EXPECT_NE(std::find(p.begin(), p.end(), mark), p.end()) << mark;
  EXPECT_EQ(p.back(), 1.0);
}

TEST(ClearChain, FiftyFramesRunTheWholeChain) {
  const MemoryTake take(bursts(24000, 0.01, 3));
  // 24000 samples are exactly 50 frames of 480, the first length that is not answered with plain
  // silence.
  const ChainRun run = runChain(take, take, 24000, speechRows(0.5), RoomTone::on);
  EXPECT_EQ(run.output.size(), 24000u);
  EXPECT_TRUE(allWithinCeiling(run.output));
  EXPECT_EQ(run.report.eqTiltDb.size(), 25u);
  EXPECT_EQ(run.progress.back(), 1.0);
}

TEST(ClearChain, NoRowsGiveSilenceAndNoRoomTone) {
  const int64_t count = 3 * kRate;
  const MemoryTake take(bursts(count, 0.01, 4));
  const ChainRun run = runChain(take, take, count, {}, RoomTone::on);
  ASSERT_EQ(static_cast<int64_t>(run.output.size()), count);
  for (float v : run.output) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(run.report.kept, 0.0);
  EXPECT_FALSE(run.report.roomToneDb);
  EXPECT_TRUE(run.report.eqTiltDb.empty());
  // Progress stops at the mark of the first pass: with nothing kept there is no work for the later
  // ones, and 1 is not reported.
  EXPECT_EQ(run.progress.back(), 0.2);
}

TEST(ClearChain, WithoutRoomToneTheGapsStaySilentAndNoLevelIsReported) {
  const int64_t count = 6 * kRate;
  const MemoryTake original(bursts(count, 0.01, 1));
  const MemoryTake restored(bursts(count, 0.0005, 2));
  const ChainRun run = runChain(original, restored, count, speechRows(6), RoomTone::off);
  EXPECT_FALSE(run.report.roomToneDb);
  // Deep inside the first gap (1.0 ... 2.5 s) nothing but filter tails remains.
  double gap = 0;
  // Stays 0.6 s away from both edges of the gap, so that fades and filter tails from the speech
  // around it have died out.
  for (int64_t i = static_cast<int64_t>(1.6 * kRate); i < static_cast<int64_t>(1.9 * kRate); ++i)
    gap = std::max(gap, std::fabs(static_cast<double>(run.output[i])));
  EXPECT_LT(gap, 1e-6);
}

// With an all-zero original there is no speech level to take a gain from, so an unbounded gain
// could blow up the restored take. The gate rows still decide what is kept, which is why kept
// stays above zero.
TEST(ClearChain, SilentOriginalGetsTheFlooredGainAndStaysWithinFullScale) {
  const int64_t count = 3 * kRate;
  const MemoryTake original(std::vector<float>(static_cast<size_t>(count), 0.0f));
  const MemoryTake restored(bursts(count, 0.0005, 2));
  const ChainRun run = runChain(original, restored, count, speechRows(3), RoomTone::on);
  ASSERT_EQ(static_cast<int64_t>(run.output.size()), count);
  EXPECT_GT(run.report.kept, 0.0);
  // The limit here is full scale, not the limiter's ceiling. A NaN would fail this comparison as
  // well.
  for (float v : run.output) ASSERT_LE(std::fabs(v), 1.0f);
}

TEST(ClearChain, InfiniteSampleInADroppedFrameEndsWithNotFiniteAfterEarlierBlocks) {
  const int64_t count = 8 * kRate;
  std::vector<float> restoredSamples = bursts(count, 0.0005, 2);
  // At 7 s, inside a gap; the gate ends at 6.5 s, so the plan drops the frame.
  const int64_t at = 7 * kRate;
  // Sample 336000 of 384000. A dropped frame is silent in the output, yet a value that is not
  // finite must still be reported.
  restoredSamples[at] = std::numeric_limits<float>::infinity();
  const MemoryTake original(bursts(count, 0.01, 1));
  const MemoryTake restored(std::move(restoredSamples));
  test::TempDir dir;
  try {
    process(original, restored, count, speechRows(6.5), {}, RoomTone::on, dir / "clear.wav");
    FAIL() << "no error";
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.code(), VoiceErrorCode::notFinite);
  }
  // The file remains readable after the error. It holds the blocks finished before the bad sample,
  // so it has some audio but at most 336000 samples.
  const std::vector<float> written = readAudio(dir / "clear.wav");
  EXPECT_GT(written.size(), 0u);
  EXPECT_LE(static_cast<int64_t>(written.size()), at);
  EXPECT_TRUE(allWithinCeiling(written));
}

TEST(ClearChain, WriterFailureEndsTheCall) {
  const MemoryTake take(bursts(30000, 0.01, 1));
  test::TempDir dir;
  // The folder "missing" does not exist, so the output cannot be created. The test accepts any
  // exception, as the type depends on the writer.
  EXPECT_ANY_THROW(process(take, take, 30000, speechRows(1), {}, RoomTone::on, dir / "missing" / "clear.wav"));
}

// Records every read, so the test can see how the chain walks a take.
class CountingTake final : public TakeSource {
 public:
  explicit CountingTake(std::vector<float> samples) : take_(std::move(samples)) {}
  int64_t available() const override { return take_.available(); }
  std::vector<float> read(int64_t start, int64_t count) const override {
    // Notes the range as asked for, before the take fills in zeros, so a read past the end would
    // show. The list is mutable because read() is const.
    reads.push_back({start, count});
    return take_.read(start, count);
  }
  mutable std::vector<std::pair<int64_t, int64_t>> reads;

 private:
  MemoryTake take_;
};

TEST(ClearChain, EachPassReadsTheRestoredTakeOnceInOrderInBoundedBlocks) {
  // 240007 samples, so the last block of each pass is an uneven one.
  const int64_t count = 5 * kRate + 7;
  const MemoryTake original(bursts(count, 0.01, 1));
  const CountingTake restored(bursts(count, 0.0005, 2));
  // Without room tone the passes are the only readers of the restored take.
  runChain(original, restored, count, speechRows(5.2), RoomTone::off);
  int sweeps = 0;
  int64_t next = 0;
  for (const auto& [start, n] : restored.reads) {
    EXPECT_LE(n, kChainBlock);
    if (start == 0) {
      // A read at 0 starts a new sweep, and the one before must have reached the end. next is 0
      // only before the first sweep.
      EXPECT_TRUE(next == 0 || next == count) << "a pass stopped at " << next;
      ++sweeps;
    } else {
      EXPECT_EQ(start, next);
    }
    next = start + n;
  }
  // The check inside the loop runs when another sweep begins, so the end of the last sweep has to
  // be checked here.
  EXPECT_EQ(next, count);
  // One sweep for each progress mark: 0.2, 0.35, 0.5, 0.7 and 1.
  EXPECT_EQ(sweeps, 5);
}

TEST(ClearChain, BandPlanningAndFinalPassesCarryTheSameSamples) {
  const int64_t count = 5 * kRate + 7;
  const MemoryTake original(bursts(count, 0.01, 1));
  const MemoryTake restored(bursts(count, 0.0005, 2));
  // One FNV-1a hash of the samples per pass; a pass starts at block 0.
  std::vector<uint64_t> hashes;
  int64_t next = 0;
  // The observer is shared by the whole process and this one refers to locals of the test, so it
  // is cleared right after the run, before they go out of scope.
  blockObserverForTesting() = [&](int64_t start, std::span<const float> block) {
    if (start == 0) {
      EXPECT_TRUE(next == 0 || next == count);
      hashes.push_back(1469598103934665603ull);
    } else {
      EXPECT_EQ(start, next);
    }
    next = start + static_cast<int64_t>(block.size());
    for (float v : block) {
      // Hashes the bit pattern, not the value, so even 0.0 against -0.0 counts as a difference.
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      hashes.back() = (hashes.back() ^ bits) * 1099511628211ull;
    }
  };
  runChain(original, restored, count, speechRows(5.2), RoomTone::on);
  blockObserverForTesting() = nullptr;
  // Three of the five sweeps hand their blocks to the observer. If their samples differed, the
  // plan would be made for other audio than the audio written.
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[0], hashes[1]);
  EXPECT_EQ(hashes[1], hashes[2]);
  EXPECT_EQ(next, count);
}

TEST(ClearChain, SpeechInNoiseGetsRoomToneSibilanceTiltAndTheTargetLevel) {
  test::TempDir dir;
  const std::string wav = (dir / "speech.wav").string();
  const std::string raw = " -e floating-point -b 32 -c 1 -t raw -";
  // Tells sox to write headerless mono 32-bit floats to standard output. The speech file must be
  // made first, since both sox commands below read it.
  clip("espeak-ng -w '" + wav +
       "' 'She sells sea shells by the sea shore. Sister Susie sits and sews socks for soldiers, "
       "so she says.'");
  // The original: speech in a little white noise. The restored take: the
  // speech alone, with everything above 3 kHz lost, sibilance included.
  const std::vector<float> speech = clip("sox '" + wav + "' -r 48000" + raw);
  std::vector<float> lost = clip("sox '" + wav + "' -r 48000" + raw + " sinc -3000");
  ASSERT_GT(speech.size(), static_cast<size_t>(3 * kRate));
  // The two conversions may differ in length, and process() takes one count for both takes, so
  // both are cut to the shorter.
  const int64_t count = static_cast<int64_t>(std::min(speech.size(), lost.size()));
  std::vector<float> noisy(speech.begin(), speech.begin() + count);
  // A fixed seed gives the same noise on each run.
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 0.002f);
  for (float& v : noisy) v += normal(random);
  lost.resize(static_cast<size_t>(count));
  const MemoryTake original(std::move(noisy));
  const MemoryTake restored(std::move(lost));

  const ChainRun run = runChain(original, restored, count, speechRows(count / double(kRate)), RoomTone::on);
  ASSERT_TRUE(run.report.roomToneDb.has_value());
  EXPECT_GT(run.report.sibilanceFrames, 0);
  EXPECT_EQ(run.report.eqTiltDb.size(), 25u);
  // Band 12 is the middle one of the 25. The comparison is exact, so it must get no tilt at all,
  // not merely a small one.
  EXPECT_EQ(run.report.eqTiltDb[12], 0.0);

  // Loudness of the speech: the median level of the frames within 20 dB of
  // the loudest, as the level planner measures it.
  std::vector<float> levels;
  for (int64_t f = 0; f < count / 480; ++f) {
    double e = 0;
    for (int64_t i = f * 480; i < f * 480 + 480; ++i) e += double(run.output[i]) * run.output[i];
    // The added 1e-14 keeps the logarithm finite: a frame of pure zeros comes out at -140 dB and
    // then falls outside the 20 dB range.
    levels.push_back(static_cast<float>(10 * std::log10(e / 480 + 1e-14)));
  }
  const float loudest = *std::max_element(levels.begin(), levels.end());
  std::vector<float> loud;
  for (float l : levels)
    if (l > loudest - 20) loud.push_back(l);
  std::sort(loud.begin(), loud.end());
  EXPECT_NEAR(loud[loud.size() / 2], -18.0, 3.0);
}

TEST(ClearChain, ReportRecordRoundTrips) {
  // These values are exact in binary, so the report read back can be compared with plain equality.
  Report report{0.5, 12, std::vector<double>(25, 0.25), 1.5, -62.5};
  const std::string text = *json::serialize(reportJSON(report));
  EXPECT_EQ(text.find("\"roomToneDb\":-62.5") != std::string::npos, true);
  EXPECT_EQ(reportFromJSON(text), report);
  report.roomToneDb.reset();
  // A missing level leaves its key out instead of writing null, and reading such a text gives an
  // empty optional again.
  const std::string without = *json::serialize(reportJSON(report));
  EXPECT_EQ(without.find("roomToneDb"), std::string::npos);
  EXPECT_EQ(reportFromJSON(without), report);
  // This text lacks the count of sibilance frames. Only the room tone may be absent, so reading it
  // must throw.
  EXPECT_THROW(reportFromJSON(R"({"kept":1,"eqTiltDb":[],"seconds":0})"), std::invalid_argument);
}

}  // namespace
}  // namespace nrv::voice::clear_chain
