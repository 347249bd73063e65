/*
 * Runs the stream command as a separate process and judges it by exit status, output file and the
 * JSON events it prints one per line. A small model and a complete recording are written to a
 * temporary directory before the command starts. The first two runs share their arguments, so the
 * text passed to the process decides between an abort and a finished file.
 */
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
  // dir has to stay before model: members are initialised in this order, and the model path is
  // built from dir.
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

  // Blanks and tabs around the word are accepted.
  const auto finished = runProcess(argv, " finish\t\n");
  ASSERT_EQ(finished.status, 0) << finished.err << finished.out;
  events = eventsOf(finished.out);
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_EQ(readAudio(f.dir / "out.wav").size(), 48000u);

  // The option check comes after the ready event, so a caller sees ready first even when the
  // arguments are incomplete.
  const auto missing = runProcess({NRV_VOICE_BIN, "stream", "--input", take, "--model", f.model}, "finish\n");
  events = eventsOf(missing.out);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "ready");
  EXPECT_EQ(events[1]["message"], "Missing --restored.");
}

}  // namespace
}  // namespace nrv::voice
