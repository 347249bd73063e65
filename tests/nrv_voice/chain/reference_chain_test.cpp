#include "nrv_voice/chain/reference_chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/chain/clear_chain.h"
#include "nrv_voice/chain/limiter.h"
#include "tests/nrv_voice/test_signals.h"
#include "tests/test_support.h"

namespace nrv::voice::clear_chain {
namespace {

using test::bursts;
using test::speechRows;

constexpr int kRate = 48000;

// The streamed chain over the same takes, without room tone, read back.
struct Streamed {
  clear_chain::Report report;
  std::vector<float> output;
};

Streamed streamedChain(const std::vector<float>& original, const std::vector<float>& restored,
                       const std::vector<GateRow>& rows) {
  test::TempDir dir;
  Streamed run;
  const int64_t count = static_cast<int64_t>(std::min(original.size(), restored.size()));
  run.report = clear_chain::process(MemoryTake(original), MemoryTake(restored), count, rows, {},
                                    clear_chain::RoomTone::off, dir / "chain-streamed.wav");
  run.output = readAudio(dir / "chain-streamed.wav");
  return run;
}

double largestDifference(std::span<const float> a, std::span<const float> b) {
  double d = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(double(a[i]) - b[i]));
  return d;
}

bool withinCeiling(std::span<const float> x) {
  for (float v : x)
    if (!std::isfinite(v) || std::fabs(v) > clear_chain::StreamingLimiter::kCeiling * 1.0001f) return false;
  return true;
}

TEST(ReferenceChain, ShortTakesGiveSilenceOfTheOriginalLength) {
  struct Case {
    size_t original, restored;
  } cases[] = {{0, 0}, {23999, 23999}, {23999, 30000}, {30000, 23999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.original << " " << c.restored);
    const ReferenceChainResult result =
        referenceChain(bursts(c.original, 0.01, 1), bursts(c.restored, 0.001, 2), speechRows(1));
    ASSERT_EQ(result.samples.size(), c.original);
    for (float v : result.samples) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(result.kept, 0.0);
    EXPECT_EQ(result.sibilanceFrames, 0);
    EXPECT_TRUE(result.eqTiltDb.empty());
    EXPECT_EQ(result.seconds, 0.0);
  }
}

TEST(ReferenceChain, NoRowsGiveSilence) {
  const std::vector<float> take = bursts(3 * kRate, 0.01, 4);
  const ReferenceChainResult result = referenceChain(take, take, {});
  ASSERT_EQ(result.samples.size(), take.size());
  for (float v : result.samples) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(result.kept, 0.0);
  EXPECT_EQ(result.sibilanceFrames, 0);
  EXPECT_TRUE(result.eqTiltDb.empty());
}

TEST(ReferenceChain, NotANumberComesOutAsFullScale) {
  // The plan keeps nothing, so 0 * NaN stays NaN and the filters carry it on
  // to the end; the clamp turns every such sample into 1.
  std::vector<float> restored = bursts(3 * kRate, 0.001, 2);
  const size_t at = 2 * kRate;
  restored[at] = std::numeric_limits<float>::quiet_NaN();
  const ReferenceChainResult result = referenceChain(bursts(3 * kRate, 0.01, 1), restored, {});
  ASSERT_EQ(result.samples.size(), restored.size());
  for (size_t i = 0; i < at; ++i) ASSERT_EQ(result.samples[i], 0.0f) << i;
  for (size_t i = at; i < restored.size(); ++i) ASSERT_EQ(result.samples[i], 1.0f) << i;
}

// The strongest check: the streamed chain without room tone, over the same
// takes, gives the same plan, sibilance and tilt and the same samples up to
// float rounding, within `tolerance`. The two differ where the reference
// adds the sibilance fill band by band (the stream adds the sum of the
// bands) and where it spreads the level gain by a moving mean (the stream by
// its frame smoother): both only round differently. Leaves the reference
// chain's result in `reference`.
void expectAgreement(const std::vector<float>& original, const std::vector<float>& restored,
                     const std::vector<GateRow>& rows, double tolerance, const char* what,
                     ReferenceChainResult& reference) {
  reference = referenceChain(original, restored, rows);
  const Streamed streamed = streamedChain(original, restored, rows);
  const size_t count = std::min(original.size(), restored.size());
  ASSERT_EQ(reference.samples.size(), original.size());
  ASSERT_EQ(streamed.output.size(), count);

  EXPECT_EQ(reference.kept, streamed.report.kept);
  EXPECT_EQ(reference.sibilanceFrames, streamed.report.sibilanceFrames);
  ASSERT_EQ(reference.eqTiltDb.size(), streamed.report.eqTiltDb.size());
  for (size_t j = 0; j < reference.eqTiltDb.size(); ++j)
    EXPECT_NEAR(reference.eqTiltDb[j], streamed.report.eqTiltDb[j], 1e-6) << j;
  EXPECT_GT(reference.seconds, 0.0);

  EXPECT_TRUE(withinCeiling(reference.samples));
  const std::span<const float> common(reference.samples.data(), count);
  const double difference = largestDifference(common, streamed.output);
  size_t differing = 0;
  for (size_t i = 0; i < count; ++i) differing += common[i] != streamed.output[i];
  std::printf("%s: %zu of %zu samples differ, by at most %.3g\n", what, differing, count, difference);
  EXPECT_LT(difference, tolerance);
  for (size_t i = count; i < original.size(); ++i) ASSERT_EQ(reference.samples[i], 0.0f) << i;
}

TEST(ReferenceChain, AgreesWithTheStreamedChainOnSpeechThatLostItsSibilance) {
  test::TempDir dir;
  const std::string wav = (dir / "speech.wav").string();
  const std::string raw = " -e floating-point -b 32 -c 1 -t raw -";
  test::clip("espeak-ng -w '" + wav +
             "' 'Sister Susie sits and sews socks for soldiers.'");
  // The original: speech in a little white noise. The restored take: the
  // speech alone, with everything above 3 kHz lost, sibilance included.
  std::vector<float> original = test::clip("sox '" + wav + "' -r 48000" + raw);
  std::vector<float> restored = test::clip("sox '" + wav + "' -r 48000" + raw + " sinc -3000");
  ASSERT_GT(original.size(), static_cast<size_t>(kRate));
  const size_t count = std::min(original.size(), restored.size());
  original.resize(count);
  restored.resize(count);
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 0.002f);
  for (float& v : original) v += normal(random);

  ReferenceChainResult reference;
  expectAgreement(original, restored, speechRows(count / double(kRate)), 2e-6, "speech", reference);
  EXPECT_GT(reference.sibilanceFrames, 0);
  EXPECT_EQ(reference.eqTiltDb.size(), 25u);
}

TEST(ReferenceChain, AgreesWithTheStreamedChainAndEndsInSilenceWhereTheRestoredTakeIsShorter) {
  const int64_t count = 6 * kRate + 123;
  const std::vector<float> original = bursts(count + 1000, 0.01, 1);
  const std::vector<float> restored = bursts(count, 0.0005, 2);
  ReferenceChainResult reference;
  expectAgreement(original, restored, speechRows(6.2), 2e-7, "bursts", reference);
  EXPECT_GT(reference.kept, 0.3);
  EXPECT_LT(reference.kept, 0.9);
}

}  // namespace
}  // namespace nrv::voice::clear_chain
