#include "nrv_voice/clear_voice_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "nrv_voice/audio_file.h"
#include "nrv_voice/compute/safetensors.h"
#include "nrv_voice/restore/test_weights.h"
#include "tests/nrv_voice/session_fixtures.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using nrv::test::runProcess;
using nrv::test::TempDir;

std::vector<nlohmann::json> eventsOf(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

struct Files {
  TempDir dir;
  std::string model = (dir / "model.safetensors").string();
  Files() {
    TestWeightsShape shape;
    shape.channels = 16;
    shape.decoderChannels = 16;
    shape.hidden = 16;
    shape.projectedRows = 8;
    compute::saveSafetensors(model, makeTestWeights(shape));
  }
};

TEST(FileCommand, ModelOnlyFromAWavWritesTheRestoredTakeAndLeavesNoFilesBehind) {
  Files f;
  const int64_t n = 2 * 48000 + 11;
  writeAudio(testing::voiceLike(n), f.dir / "in.wav");
  const auto r = runProcess({NRV_VOICE_BIN, "file", "--input", (f.dir / "in.wav").string(), "--output",
                             (f.dir / "out.wav").string(), "--model", f.model, "--model-only", "--no-skip"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const auto events = eventsOf(r.out);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["event"], "ready");
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_FALSE(events.back().contains("kept"));
  EXPECT_EQ(readAudio(f.dir / "out.wav").size(), static_cast<size_t>(n));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(f.dir.path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"in.wav", "model.safetensors", "out.wav"}));
}

TEST(FileCommand, MissingOptionsInTheirOrder) {
  Files f;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Missing --input."},
      {{"--input", "x.f32"}, "Missing --output."},
      {{"--input", "x.f32", "--output", "y.wav"}, "Missing --model."},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> argv = {NRV_VOICE_BIN, "file"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runProcess(argv);
    EXPECT_EQ(r.status, 1);
    const auto events = eventsOf(r.out);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["code"], "invalid-command");
    EXPECT_EQ(events[0]["message"], message);
  }
}

TEST(StreamCommand, FinishesOnTheFinishLineAndAbortsWithoutIt) {
  Files f;
  const std::string take = (f.dir / "mic-voice.f32").string();
  testing::appendSamples(take, testing::voiceLike(48000));
  const std::vector<std::string> argv = {NRV_VOICE_BIN,  "stream", "--input",  take, "--model", f.model,
                                         "--restored", (f.dir / "r.f32").string(), "--output",
                                         (f.dir / "out.wav").string()};
  const auto aborted = runProcess(argv);
  EXPECT_EQ(aborted.status, 1);
  auto events = eventsOf(aborted.out);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["event"], "ready");
  EXPECT_EQ(events.back()["code"], "aborted");

  const auto finished = runProcess(argv, " finish\t\n");
  ASSERT_EQ(finished.status, 0) << finished.err << finished.out;
  events = eventsOf(finished.out);
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_EQ(readAudio(f.dir / "out.wav").size(), 48000u);

  const auto missing = runProcess({NRV_VOICE_BIN, "stream", "--input", take, "--model", f.model}, "finish\n");
  events = eventsOf(missing.out);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "ready");
  EXPECT_EQ(events[1]["message"], "Missing --restored.");
}

}  // namespace
}  // namespace nrv::voice
