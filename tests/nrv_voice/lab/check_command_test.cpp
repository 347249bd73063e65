#include "nrv_voice/lab/check_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/compute/safetensors.h"
#include "nrv_voice/lab/lab_folder.h"
#include "nrv_voice/lab/signal_compare.h"
#include "nrv_voice/restore/test_weights.h"
#include "nrv_voice/voice_error.h"
#include "tests/json_lines.h"
#include "tests/nrv_voice/restore/restorer_fixtures.h"
#include "tests/nrv_voice/test_networks.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

namespace fs = std::filesystem;
using nrv::test::readFile;
using nrv::test::runProcess;
using nrv::test::TempDir;
using nrv::test::writeFile;

std::set<std::string> keysOf(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

const std::set<std::string> kAlwaysKeys = {
    "event", "modelSeconds", "modelCorrelation", "coreModelSeconds", "coreScheme", "coreBandOnceVsBandPerPiece",
    "band", "coreGpuPeakMB", "chainSeconds", "chainStreamedVsReference", "chainStreamedVsReferenceMaxAbsDb",
    "chainEqTiltDb", "gateRows", "gateSpeechRows", "productModelSeconds", "productSkippedSeconds",
    "productPauseSkippedSeconds", "productRoomToneDb", "clipASeconds", "clipASkippedSeconds",
    "clipANonZeroAfterAAC", "notFiniteRescued", "notFiniteRescuedCorrelation", "notFiniteFails",
    "notFiniteOutputRefused", "peakResidentMB"};

// Short lab recordings and the smallest network, so that the command runs
// every path at one thread in seconds; clip B is 1 s unless a test needs more.
struct Lab {
  TempDir dir;
  fs::path lab = dir / "lab";
  std::string model = (dir / "model.safetensors").string();

  explicit Lab(bool rival, double clipBSeconds = 1.0, double pauseSeconds = 0) {
    test::saveSmallWeights(model, 8);
    LabFolderRecipe recipe;
    recipe.clipBSeconds = clipBSeconds;
    recipe.pauseSeconds = pauseSeconds;
    recipe.clipASeconds = 0.6;
    recipe.rival = rival;
    writeLabFolder(lab, recipe);
  }
};

// Clip B holds two core pieces, so the not-finite runs spoil a piece, and one
// pause of 3.6 s: long enough for pause skipping, short enough for the speech
// gate to span it (it fills gaps under 3 s), so the chain fills the skipped
// stretch with room tone.
TEST(CheckCommand, RunsEveryPathAndPrintsOneCheckLine) {
  const double clipBSeconds = 5.6;
  Lab f(true, clipBSeconds, 3.6);
  // An empty line among the rows is skipped.
  const std::string rows = readFile(f.lab / "clipB-classes.jsonl");
  const size_t rowCount = static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n'));
  writeFile(f.lab / "clipB-classes.jsonl", "\n" + rows.substr(0, rows.find('\n') + 1) + "\n" +
                                               rows.substr(rows.find('\n') + 1));
  const fs::path out = f.dir / "results" / "check";  // parents made as needed
  const auto r = runProcess({NRV_VOICE_BIN, "check", "--lab", f.lab.string(), "--model", f.model, "--out",
                             out.string(), "--core-reference", (f.lab / "16c-tf-restormer-mlx48.wav").string()});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const auto lines = test::jsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const nlohmann::json& line = lines[0];

  std::set<std::string> expected = kAlwaysKeys;
  expected.insert({"coreModelCorrelation", "productBandsVsRivalcapDb"});
  EXPECT_EQ(keysOf(line), expected);
  EXPECT_EQ(line["event"], "check");
  EXPECT_EQ(line["coreScheme"], "core-175-12");
  EXPECT_EQ(line["gateRows"][1], rowCount);
  EXPECT_EQ(line["chainEqTiltDb"].size(), 25u);
  EXPECT_EQ(keysOf(line["chainStreamedVsReference"]),
            (std::set<std::string>{"bandsDb", "correlation", "lag", "maxAbsDb63HzTo12kHz"}));
  // The streamed chain read back matches the offline one over the same takes.
  EXPECT_LT(line["chainStreamedVsReferenceMaxAbsDb"], 0.5);
  EXPECT_GT(line["chainStreamedVsReference"]["correlation"], 0.99);
  EXPECT_EQ(line["productBandsVsRivalcapDb"]["bandsDb"].size(), 10u);
  EXPECT_EQ(line["clipASkippedSeconds"][1], 0.6);
  EXPECT_GT(line["clipANonZeroAfterAAC"], 0);
  EXPECT_TRUE(line["band"].is_number_integer());
  EXPECT_TRUE(line["coreGpuPeakMB"].is_number_integer());
  EXPECT_GT(line["peakResidentMB"], 1.0);

  // The second piece spoiled in float16 is rescued, spoiled in both runs it
  // fails, and the chain refuses a poisoned restoration and keeps nothing of it.
  EXPECT_EQ(line["notFiniteRescued"], true);
  EXPECT_GT(line["notFiniteRescuedCorrelation"], 0.99);
  EXPECT_EQ(line["notFiniteFails"], true);
  EXPECT_EQ(line["notFiniteOutputRefused"], true);
  EXPECT_EQ(filesIn(out), (std::set<std::string>{"model-lab-scheme.wav", "model-core-scheme.wav", "chain-streamed.wav",
                                                 "chain-reference.wav", "clear-product.wav", "model-product.wav",
                                                 "clipA-clear.m4a"}));
  const size_t clipB = static_cast<size_t>(clipBSeconds * 48000);
  for (const char* name : {"model-lab-scheme.wav", "model-core-scheme.wav", "clear-product.wav"}) {
    EXPECT_EQ(readAudio(out / name).size(), clipB) << name;
  }

  // The product path skips the pause, which the restorer leaves silent, and
  // the chain fills it with room tone (pause skipping keeps stretches of 1.5 s
  // or more).
  EXPECT_GE(line["productPauseSkippedSeconds"], 1.5);
  EXPECT_GE(line["productSkippedSeconds"], line["productPauseSkippedSeconds"]);
  EXPECT_GT(line["productRoomToneDb"], -90);
  EXPECT_LT(line["productRoomToneDb"], -20);

  // Each comparison has the reference side first: the offline chain, and the
  // other product. Swapped, every band would change sign.
  const nlohmann::json rival = nlohmann::json::parse(*json::serialize(comparisonJSON(
      compareSignals(readAudio(f.lab / "18-rivalcap-podcast.wav"), readAudio(out / "clear-product.wav")))));
  EXPECT_EQ(line["productBandsVsRivalcapDb"], rival);
  EXPECT_TRUE(std::any_of(rival["bandsDb"].begin(), rival["bandsDb"].end(), [](const auto& v) { return v != 0; }));
  const nlohmann::json chains = nlohmann::json::parse(*json::serialize(
      comparisonJSON(compareSignals(readAudio(out / "chain-reference.wav"), readAudio(out / "chain-streamed.wav")))));
  EXPECT_EQ(line["chainStreamedVsReference"], chains);
}

TEST(CheckCommand, WithoutOptionalInputsTheirKeysAreLeftOutAndOutputGoesToTheTemporaryFolder) {
  Lab f(false);
  const fs::path temporary = f.dir / "tmp";
  fs::create_directories(temporary);
  const auto r = runProcess({"/usr/bin/env", "TMPDIR=" + temporary.string(), NRV_VOICE_BIN, "check", "--lab",
                             f.lab.string(), "--model", f.model});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const auto lines = test::jsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(keysOf(lines[0]), kAlwaysKeys);
  EXPECT_TRUE(fs::exists(temporary / "nrv-voice-check" / "clear-product.wav"));
}

TEST(CheckCommand, ErrorsEndTheCommandWithoutACheckLine) {
  Lab f(false);
  const std::string lab = f.lab.string(), out = (f.dir / "out").string();
  TempDir empty;
  const fs::path badRows = f.dir / "bad";
  fs::copy(f.lab, badRows);
  writeFile(badRows / "clipB-classes.jsonl", "{\"start\":0,\"dur\":1,\"speech\":1,\"near\":0}\n{\"start\":1}\n");
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{}, "invalid-command", "Missing --lab."},
      {{"--model", f.model}, "invalid-command", "Missing --lab."},
      {{"--lab", lab, "--out", out}, "invalid-command", "Missing --model."},
      {{"--lab", empty.path().string(), "--model", f.model, "--out", out}, "failed", "clipB-original.wav"},
      {{"--lab", badRows.string(), "--model", f.model, "--out", out}, "failed", "line 2 has no \"dur\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {NRV_VOICE_BIN, "check"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runProcess(argv);
    EXPECT_EQ(r.status, 1);
    const auto lines = test::jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["event"], "error");
    EXPECT_EQ(lines[0]["code"], c.code);
    EXPECT_NE(lines[0]["message"].get<std::string>().find(c.message), std::string::npos) << lines[0]["message"];
  }
}

// restoreInMemory over two core pieces with a stand-in network that passes
// the spectrum through; the float32 rerun comes from a small random network.
class RestoreInMemory : public ::testing::Test {
 protected:
  void SetUp() override { test::saveSmallWeights(model_, 8); }

  std::vector<float> restore(const Options& options, std::function<bool(int64_t, bool)> spoil) {
    return restoreInMemory(x_, network_, stft_, options, std::move(spoil));
  }

  TempDir dir_;
  std::string model_ = (dir_ / "model.safetensors").string();
  const std::vector<float> x_ = test::tones(200000);  // 175 frames a piece: two pieces
  test::StandInNetwork network_;
  ModelSTFT stft_;
};

TEST_F(RestoreInMemory, TheSecondPieceSpoiledOnceIsRescuedInFloat32) {
  const std::vector<float> plain = restore({{"model", model_}}, [](int64_t, bool) { return false; });
  ASSERT_EQ(plain.size(), x_.size());
  std::vector<bool> asked;
  const std::vector<float> rescued = restore({{"model", model_}}, [&](int64_t pieces, bool rerun) {
    asked.push_back(rerun);
    return pieces == 1 && !rerun;
  });
  EXPECT_EQ(asked, (std::vector<bool>{false, false, true}));
  ASSERT_EQ(rescued.size(), x_.size());
  EXPECT_TRUE(std::all_of(rescued.begin(), rescued.end(), [](float v) { return std::isfinite(v); }));
  // The first piece is the stand-in's; the rerun's random network changes the second.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 100000, rescued.begin()));
  EXPECT_NE(plain, rescued);
}

TEST_F(RestoreInMemory, ASpoiledRerunOrAFailedLoadIsNotFinite) {
  for (const Options& options : {Options{{"model", model_}}, Options{{"model", (dir_ / "none").string()}}, Options{}}) {
    try {
      restore(options, [](int64_t pieces, bool) { return pieces == 1; });
      ADD_FAILURE() << "restored";
    } catch (const VoiceError& error) {
      EXPECT_EQ(error.code(), VoiceErrorCode::notFinite);
    }
  }
}

}  // namespace
}  // namespace nrv::voice
