#include "nrv_voice/restore/restorer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "nrv_voice/voice_error.h"
#include "restorer_fixtures.h"

namespace nrv::voice {
namespace {

using test::gateOf;
using test::StandInNetwork;
using test::tones;

const PieceScheme kCore = PieceScheme::core(175, 12);
const PieceScheme kCrossfade = PieceScheme::crossfade(192000, 24000);
constexpr char kRerunLine[] = "a voice piece was not finite in float16; running it again in float32\n";

class RestorerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stft = new ModelSTFT(); }
  static void TearDownTestSuite() { delete stft; }
  static ModelSTFT* stft;
};
ModelSTFT* RestorerTest::stft = nullptr;

// Every chunk until the restorer has nothing more to give.
std::vector<std::vector<float>> drain(Restorer& r, const TakeSource& take, const Mask& gate,
                                      std::optional<int64_t> end, const Mask& skips = {}) {
  std::vector<std::vector<float>> chunks;
  while (auto chunk = r.nextChunk(take, gate, skips, end)) {
    EXPECT_FALSE(chunk->empty());
    chunks.push_back(*std::move(chunk));
  }
  return chunks;
}

std::vector<size_t> sizesOf(const std::vector<std::vector<float>>& chunks) {
  std::vector<size_t> sizes;
  for (const auto& c : chunks) sizes.push_back(c.size());
  return sizes;
}

std::vector<float> joined(const std::vector<std::vector<float>>& chunks) {
  std::vector<float> all;
  for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
  return all;
}

// With the identity network both schemes give back the take inside the span
// and silence outside it; the chunk sizes are the pieces' boundaries.
TEST_F(RestorerTest, PiecesOfAClosedSpanJoinIntoTheTake) {
  const struct {
    const char* name;
    PieceScheme scheme;
    int64_t lastSpeechFrame;  // the span runs from sample 48 000 to (frame + 51) · 480
    std::vector<size_t> sizes;
  } cases[] = {
      {"core, 10 s", kCore, 1049, {48000, 167040, 168000, 144960, 172000}},
      {"core, exactly 174 hops: one piece", kCore, 397, {48000, 167040, 484960}},
      {"crossfade, 6 s", kCrossfade, 649, {48000, 168000, 120000, 364000}},
      {"crossfade, shorter than a piece", kCrossfade, 300, {48000, 120480, 531520}},
  };
  const std::vector<float> x = tones(700000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInNetwork network;
    Restorer r(network, *stft, c.scheme, BandMode::perPiece);
    MemoryTake take(x);
    const auto chunks = drain(r, take, gateOf(1458, {{150, c.lastSpeechFrame + 1}}), 700000);
    EXPECT_EQ(sizesOf(chunks), c.sizes);
    const std::vector<float> y = joined(chunks);
    ASSERT_EQ(y.size(), x.size());
    const int64_t spanEnd = (c.lastSpeechFrame + 51) * 480;
    double worst = 0;
    for (int64_t i = 0; i < 700000; ++i) {
      const bool inside = i >= 48000 && i < spanEnd;
      worst = std::max(worst, std::fabs(static_cast<double>(y[i]) - (inside ? x[i] : 0.0f)));
    }
    EXPECT_LT(worst, 5e-3);  // the DC share of the frames at the span's edges
    EXPECT_EQ(r.pieces(), static_cast<int64_t>(c.sizes.size() - 2));
    EXPECT_FALSE(r.spanStart());
    EXPECT_DOUBLE_EQ(r.skippedSeconds(), (c.sizes.front() + c.sizes.back()) / 48000.0);
    EXPECT_EQ(r.lastPieceSeconds(), 0);  // the last chunk was silence
    EXPECT_GT(r.busySeconds(), 0);
  }
}

TEST_F(RestorerTest, WithoutSpeechOnlySilenceUpToTheHorizon) {
  StandInNetwork network;
  Restorer r(network, *stft, kCore, BandMode::once);
  MemoryTake take(std::vector<float>(720000, 0.1f));
  // Growing: 1500 frames settle silence up to frame 1000.
  EXPECT_EQ(sizesOf(drain(r, take, Mask(1500, false), std::nullopt)), (std::vector<size_t>{480000}));
  take.samples.resize(768000, 0.1f);
  EXPECT_EQ(sizesOf(drain(r, take, Mask(1600, false), std::nullopt)), (std::vector<size_t>{48000}));
  const auto last = drain(r, take, Mask(1600, false), 768000);
  EXPECT_EQ(sizesOf(last), (std::vector<size_t>{240000}));
  EXPECT_EQ(last[0], std::vector<float>(240000, 0.0f));
  EXPECT_EQ(r.written(), 768000);
  EXPECT_DOUBLE_EQ(r.skippedSeconds(), 16.0);
  EXPECT_TRUE(network.forwards.empty());
  EXPECT_TRUE(network.bandFrames.empty());
}

// A long take without speech comes out in chunks of at most 100 s, so its
// silence is never held whole.
TEST_F(RestorerTest, LongSilenceComesOutInBoundedChunks) {
  StandInNetwork network;
  Restorer r(network, *stft, kCore, BandMode::once);
  const int64_t n = 2 * Restorer::kSilenceChunkSamples + 1000;
  MemoryTake take(std::vector<float>(static_cast<size_t>(n), 0.1f));
  const auto chunks = drain(r, take, Mask(static_cast<size_t>(n / 480 + 1), false), n);
  EXPECT_EQ(sizesOf(chunks), (std::vector<size_t>{4800000, 4800000, 1000}));
  EXPECT_EQ(r.written(), n);
  EXPECT_TRUE(network.forwards.empty());
}

// Speech from 3 s on in a growing take: silence up to the span, then nothing
// until the span holds 8 s of speech, then the band once and the pieces.
TEST_F(RestorerTest, BandOnceWaitsForEightSecondsOfSpeech) {
  StandInNetwork network;
  Restorer r(network, *stft, kCore, BandMode::once);
  const std::vector<float> x = tones(960000);
  const Mask gate = gateOf(2000, {{350, 2000}});
  MemoryTake take({});
  ::testing::internal::CaptureStderr();
  for (int64_t have = 48000; have <= 720000; have += 48000) {
    take.samples.assign(x.begin(), x.begin() + have);
    drain(r, take, test::prefix(gate, have / 480), std::nullopt);
    if (have < 720000) {
      EXPECT_EQ(r.written(), std::min<int64_t>(144000, std::max<int64_t>(0, have - 240000))) << have;
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "voice band: 400 bins\n");
  EXPECT_EQ(network.bandFrames, (std::vector<int64_t>{399}));  // 384 000 samples
  EXPECT_EQ(r.band(), 400);
  EXPECT_EQ(r.written(), 144000 + 167040 + 168000);
  ASSERT_EQ(network.forwards.size(), 2u);
  EXPECT_EQ(network.forwards[0].band, 400);
  EXPECT_FALSE(network.forwards[0].estimate);
}

// The end comes while the open span holds 7 s of speech: the band is measured
// from what there is.
TEST_F(RestorerTest, EndOnAShortOpenSpanMeasuresTheBandFromWhatThereIs) {
  StandInNetwork network;
  Restorer r(network, *stft, kCore, BandMode::once);
  MemoryTake take(tones(480000));
  const Mask gate = gateOf(1000, {{350, 1000}});
  drain(r, take, gate, std::nullopt);
  EXPECT_EQ(r.written(), 144000);
  EXPECT_TRUE(network.bandFrames.empty());
  ::testing::internal::CaptureStderr();
  drain(r, take, gate, 480000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "voice band: 400 bins\n");
  EXPECT_EQ(network.bandFrames, (std::vector<int64_t>{349}));  // 336 000 samples
  EXPECT_EQ(r.written(), 480000);
}

TEST_F(RestorerTest, NotFiniteRunIsRunAgainInFloat32) {
  StandInNetwork network;
  auto float32 = std::make_shared<StandInNetwork>();
  Restorer r(network, *stft, kCore, BandMode::perPiece);
  r.fallback = [&] { return float32; };
  std::vector<std::pair<int64_t, bool>> asked;
  r.spoil = [&](int64_t pieces, bool rerun) {
    asked.push_back({pieces, rerun});
    return !rerun;
  };
  MemoryTake take(tones(96000));
  ::testing::internal::CaptureStderr();
  const auto chunks = drain(r, take, Mask(200, true), 96000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kRerunLine);
  EXPECT_EQ(sizesOf(chunks), (std::vector<size_t>{96000}));
  EXPECT_EQ(r.pieces(), 1);
  EXPECT_EQ(float32->forwards.size(), 1u);
  EXPECT_EQ(asked, (std::vector<std::pair<int64_t, bool>>{{0, false}, {0, true}}));
}

TEST_F(RestorerTest, NotFiniteWithoutAFiniteRerunFailsAndChangesNothing) {
  const struct {
    const char* name;
    PieceScheme scheme;
    bool withFallback;
  } cases[] = {{"core, spoiled twice", kCore, true},
               {"crossfade, spoiled twice", kCrossfade, true},
               {"no fallback", kCore, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInNetwork network;
    Restorer r(network, *stft, c.scheme, BandMode::perPiece);
    if (c.withFallback) r.fallback = [] { return std::make_shared<StandInNetwork>(); };
    r.spoil = [](int64_t, bool) { return true; };
    MemoryTake take(tones(96000));
    const RestoreState before = r.snapshot();
    ::testing::internal::CaptureStderr();
    try {
      r.nextChunk(take, Mask(200, true), {}, 96000);
      ADD_FAILURE() << "no error";
    } catch (const VoiceError& e) {
      EXPECT_EQ(e.code(), VoiceErrorCode::notFinite);
      EXPECT_EQ(e.message(), "The clear voice could not be made for this recording.");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kRerunLine);
    EXPECT_EQ(r.pieces(), 0);
    EXPECT_EQ(r.busySeconds(), 0);
    EXPECT_EQ(r.written(), 0);
    // Only the start of the span was noted, as the next call would note it again.
    RestoreState after = r.snapshot();
    after.spanStart.reset();
    after.nextPiece.reset();
    EXPECT_EQ(after, before);
  }
}

// While the take grows the plan may lack the running span for a while (after
// a resume the gate starts again from nothing): wait. Once the take is
// complete its plan is final.
TEST_F(RestorerTest, RunningSpanMissingFromThePlan) {
  StandInNetwork network;
  Restorer r(network, *stft, kCore, BandMode::perPiece);
  MemoryTake take(tones(720000));
  const Mask gate = gateOf(1500, {{350, 1500}});
  drain(r, take, gate, std::nullopt);
  ASSERT_EQ(r.spanStart(), 144000);
  const RestoreState running = r.snapshot();
  EXPECT_FALSE(r.nextChunk(take, Mask{}, {}, std::nullopt));
  EXPECT_FALSE(r.nextChunk(take, Mask(1500, false), {}, std::nullopt));
  EXPECT_EQ(r.snapshot(), running);
  try {
    r.nextChunk(take, Mask(1500, false), {}, 720000);
    ADD_FAILURE() << "no error";
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.code(), VoiceErrorCode::failed);
    EXPECT_EQ(e.message(), "The voice plan changed under a running span.");
  }
  // The plan holds the span again: the restore goes on.
  EXPECT_EQ(sizesOf(drain(r, take, gate, 720000)).size(), 2u);
  EXPECT_EQ(r.written(), 720000);
}

// A span that leaves the plan before its first piece (a pause still being
// found moves its start) has nothing to lose: the restorer drops it.
TEST_F(RestorerTest, SpanLeavingThePlanBeforeItsFirstPieceIsDropped) {
  StandInNetwork network;
  Restorer r(network, *stft, kCore, BandMode::perPiece);
  MemoryTake take(tones(801 * 480));
  EXPECT_EQ(sizesOf(drain(r, take, gateOf(801, {{350, 801}}), std::nullopt)), (std::vector<size_t>{144000}));
  ASSERT_EQ(r.spanStart(), 144000);  // its first piece waits for more speech
  const auto chunk = r.nextChunk(take, Mask(801, false), {}, std::nullopt);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), 480u);  // silence up to the horizon
  EXPECT_FALSE(r.spanStart());
  EXPECT_TRUE(network.forwards.empty());
}

TEST_F(RestorerTest, ResumeRefusesStatesThatDoNotFit) {
  // Mid-span: 174 frames of 960 samples emitted under core, the next piece at written under crossfade.
  RestoreState core{4, "core-175-12", 311040, 577, 144000, 175, std::vector<uint8_t>(3840, 0)};
  RestoreState crossfade{4, "crossfade-192000-24000", 240000, 577, 144000, 240000, std::vector<uint8_t>(8, 0)};
  auto with = [](RestoreState s, auto change) {
    change(s);
    return s;
  };
  const struct {
    const char* name;
    PieceScheme scheme;
    RestoreState state;
    bool taken;
  } cases[] = {
      {"core", kCore, core, true},
      {"core without a tail", kCore, with(core, [](auto& s) { s.tail.clear(); }), true},
      {"version 3", kCore, with(core, [](auto& s) { s.version = 3; }), false},
      {"another scheme", kCore, crossfade, false},
      {"core tail of 480 values", kCore, with(core, [](auto& s) { s.tail.resize(1920); }), false},
      {"core tail of 3839 bytes", kCore, with(core, [](auto& s) { s.tail.resize(3839); }), false},
      {"crossfade", kCrossfade, crossfade, true},
      {"crossfade tail of 3 values", kCrossfade, with(crossfade, [](auto& s) { s.tail.resize(12); }), false},
      {"crossfade tail longer than the overlap", kCrossfade,
       with(crossfade, [](auto& s) { s.tail.resize(8 * 24001); }), false},
      {"negative written", kCore, with(core, [](auto& s) { s.written = -1; s.spanStart.reset(); }), false},
      {"span starting past written", kCore, with(core, [](auto& s) { s.spanStart = 311041; }), false},
      {"core before the first piece", kCore, with(core, [](auto& s) { s.nextPiece = 0; s.written = 144000; }), true},
      {"core piece behind written", kCore, with(core, [](auto& s) { s.nextPiece = 174; }), false},
      {"core written inside a frame", kCore, with(core, [](auto& s) { s.written += 480; }), false},
      {"core piece far past the take", kCore, with(core, [](auto& s) { s.nextPiece = INT64_MAX; }), false},
      {"running span without a next piece", kCore, with(core, [](auto& s) { s.nextPiece.reset(); }), false},
      {"crossfade piece behind written", kCrossfade, with(crossfade, [](auto& s) { s.nextPiece = 216000; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInNetwork network;
    Restorer r(network, *stft, c.scheme, BandMode::once);
    const RestoreState fresh = r.snapshot();
    EXPECT_EQ(r.resume(c.state), c.taken);
    EXPECT_EQ(r.snapshot(), c.taken ? c.state : fresh);
  }
}

// Restoring in one run and with an interruption after every chunk (snapshot,
// JSON, a fresh restorer, resume) gives the same samples, bit for bit.
TEST_F(RestorerTest, InterruptedAfterEveryChunkGivesTheSameSamples) {
  const std::vector<float> x = tones(1440000);  // 30 s
  // Speech 2 ... 9 s and 14 ... 26 s; a long pause 18 ... 19 s.
  const Mask gate = gateOf(3000, {{200, 900}, {1400, 2600}});
  const Mask skips = gateOf(3000, {{1800, 1900}});
  for (const PieceScheme& scheme : {kCore, PieceScheme::crossfade(96000, 12000)}) {
    for (bool growing : {false, true}) {
      SCOPED_TRACE(scheme.text() + (growing ? ", growing" : ", finished"));
      StandInNetwork network(0.25f);
      test::Drive drive{[&] { return std::make_unique<Restorer>(network, *stft, scheme, BandMode::once); }, growing};
      ::testing::internal::CaptureStderr();
      const std::vector<float> once = test::restoreTake(drive, x, gate, skips);
      drive.interrupted = true;
      const std::vector<float> interrupted = test::restoreTake(drive, x, gate, skips);
      ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(once.size(), x.size());
      EXPECT_TRUE(once == interrupted);
      EXPECT_EQ(once[18 * 48000 + 24000], 0.0f);  // inside the pause
      EXPECT_NE(once[20 * 48000], 0.0f);
    }
  }
}

}  // namespace
}  // namespace nrv::voice
