// The restorer with a small random network from the test-weights generator.
#include <gtest/gtest.h>

#include <cmath>

#include "nrv_voice/restore/restorer.h"
#include "nrv_voice/restore/test_weights.h"
#include "nrv_voice/restore/tf_restormer.h"
#include "nrv_voice/voice_error.h"
#include "restorer_fixtures.h"
#include "tests/nrv_voice/test_networks.h"

namespace nrv::voice {
namespace {

using test::gateOf;
using test::tones;

class RestorerWithNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stft = new ModelSTFT();
    half = new TFRestormer(test::smallWeights(), compute::Dtype::float16);
    full = std::make_shared<TFRestormer>(test::smallWeights(), compute::Dtype::float32);
  }
  static void TearDownTestSuite() {
    delete half;
    delete stft;
    full.reset();
  }
  static ModelSTFT* stft;
  static TFRestormer* half;
  static std::shared_ptr<TFRestormer> full;
};
ModelSTFT* RestorerWithNetwork::stft = nullptr;
TFRestormer* RestorerWithNetwork::half = nullptr;
std::shared_ptr<TFRestormer> RestorerWithNetwork::full;

// 12 s with speech from 1.5 s to 5 s: one span of 1 ... 5.51 s, two pieces
// under either scheme. Every network pass costs about a second here, so the
// take is as short as still covers a piece made while the take grows.
constexpr int64_t kEnd = 576000;
const std::vector<float> kTake = tones(kEnd);
const Mask kGate = gateOf(1200, {{150, 501}});

TEST_F(RestorerWithNetwork, InterruptedAfterEveryChunkGivesTheSameSamples) {
  TFRestormerNetwork network(*half);
  for (const PieceScheme& scheme : {PieceScheme::core(175, 12), PieceScheme::crossfade(192000, 24000)}) {
    for (bool growing : {false, true}) {
      SCOPED_TRACE(scheme.text() + (growing ? ", growing" : ", finished"));
      // Growing, the band is estimated by every piece: once for the take,
      // it would wait for the end.
      test::Drive drive{[&] {
                          return std::make_unique<Restorer>(network, *stft, scheme,
                                                            growing ? BandMode::perPiece : BandMode::once);
                        },
                        growing};
      ::testing::internal::CaptureStderr();
      const std::vector<float> once = test::restoreTake(drive, kTake, kGate);
      drive.interrupted = true;
      const std::vector<float> interrupted = test::restoreTake(drive, kTake, kGate);
      EXPECT_EQ(::testing::internal::GetCapturedStderr().find("not finite"), std::string::npos);
      ASSERT_EQ(once.size(), kTake.size());
      EXPECT_TRUE(once == interrupted);
      EXPECT_TRUE(std::all_of(once.begin(), once.end(), [](float v) { return std::isfinite(v); }));
      EXPECT_EQ(once[47999], 0.0f);
      EXPECT_NE(once[48000], 0.0f);
      EXPECT_NE(once[264479], 0.0f);
      EXPECT_EQ(once[264480], 0.0f);
    }
  }
}

// A real network mixes frames, so a core piece made while its span is still
// open must see the same right-hand context as when the span is closed: the
// growing take (its first piece made at 10 s, before the span's end settles
// at 11.5 s) restores to exactly what the finished take gives. Band per
// piece on both sides, since a band measured once waits for the end.
TEST_F(RestorerWithNetwork, AGrowingTakeGivesWhatTheFinishedTakeGives) {
  TFRestormerNetwork network(*half);
  const PieceScheme scheme = PieceScheme::core(175, 12);
  auto make = [&] { return std::make_unique<Restorer>(network, *stft, scheme, BandMode::perPiece); };
  const std::vector<float> growing = test::restoreTake(test::Drive{make, true}, kTake, kGate);
  const std::vector<float> finished = test::restoreTake(test::Drive{make, false}, kTake, kGate);
  ASSERT_EQ(growing.size(), kTake.size());
  EXPECT_TRUE(growing == finished);
}

// The first piece is spoiled in float16 only: its rerun gives what the
// float32 network gives.
TEST_F(RestorerWithNetwork, SpoiledPieceComesFromTheFloat32Rerun) {
  TFRestormerNetwork network(*half);
  Restorer r(network, *stft, PieceScheme::core(175, 12), BandMode::once);
  r.fallback = [] { return std::make_shared<TFRestormerNetwork>(*full); };
  r.spoil = [](int64_t pieces, bool rerun) { return pieces == 0 && !rerun; };
  TFRestormerNetwork float32(*full);
  Restorer reference(float32, *stft, PieceScheme::core(175, 12), BandMode::once);
  MemoryTake take(kTake);
  ::testing::internal::CaptureStderr();
  reference.nextChunk(take, kGate, {}, kEnd);  // silence up to the span
  r.nextChunk(take, kGate, {}, kEnd);
  const auto rescued = r.nextChunk(take, kGate, {}, kEnd);
  const auto expected = reference.nextChunk(take, kGate, {}, kEnd);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "voice band: " + std::to_string(*r.band()) +
                " bins\nvoice band: " + std::to_string(*r.band()) +
                " bins\na voice piece was not finite in float16; running it again in float32\n");
  ASSERT_TRUE(rescued && expected);
  EXPECT_TRUE(*rescued == *expected);
  EXPECT_EQ(r.pieces(), 1);
}

TEST_F(RestorerWithNetwork, SpoiledInBothRunsIsNotFinite) {
  TFRestormerNetwork network(*half);
  Restorer r(network, *stft, PieceScheme::core(175, 12), BandMode::once);
  r.fallback = [] { return std::make_shared<TFRestormerNetwork>(*full); };
  r.spoil = [](int64_t, bool) { return true; };
  MemoryTake take(kTake);
  ::testing::internal::CaptureStderr();
  r.nextChunk(take, kGate, {}, kEnd);
  const int64_t written = r.written();
  try {
    r.nextChunk(take, kGate, {}, kEnd);
    ADD_FAILURE() << "no error";
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.code(), VoiceErrorCode::notFinite);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.written(), written);
  EXPECT_EQ(r.pieces(), 0);
}

}  // namespace
}  // namespace nrv::voice
