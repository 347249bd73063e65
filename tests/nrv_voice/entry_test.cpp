/*
 * Runs the command-line entry as child processes and checks exit status and exact output. A wrong
 * command word gives status 2 and usage on standard error; an error inside a command gives status
 * 1 and one JSON error event on standard output. A probe program supplies commands that fail or
 * echo, which makes the argument parsing visible.
 */
#include "nrv_voice/entry.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using test::runProcess;

const std::string kProbe = std::string(NRV_TEST_BIN_DIR) + "/voice_probe";

TEST(VoiceEntry, UnknownOrMissingCommandPrintsUsage) {
  // Command words are case-sensitive, and an empty word is refused like an unknown one.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Stream"}, {"nonsense", "--input", "x"},
                                        {""}}) {
    std::vector<std::string> argv{NRV_VOICE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProcess(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: nrv-voice stream|file|check|bench|classes|memory ...\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(VoiceEntry, VoiceErrorBecomesErrorEventAndStatus1) {
  // The command requires --output, so a value is given to get past that check to the error under
  // test.
  auto r = runProcess({kProbe, "voice-error", "--output", "/tmp/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"code\":\"disk-low\",\"event\":\"error\",\"message\":\"The disk is almost full: the clear voice "
            "stops, the recording goes on.\"}\n");
  EXPECT_EQ(r.err, "");
}

TEST(VoiceEntry, MissingRequiredOptionNamesTheKey) {
  // The key given last without a value becomes a flag, so the option is missing.
  auto r = runProcess({kProbe, "voice-error", "--output"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"code\":\"invalid-command\",\"event\":\"error\",\"message\":\"Missing --output.\"}\n");
}

TEST(VoiceEntry, ForeignErrorIsReportedAsFailed) {
  auto r = runProcess({kProbe, "foreign-error"});
  EXPECT_EQ(r.status, 1);
  // A slash inside a message is printed escaped, as \/.
  EXPECT_EQ(r.out, "{\"code\":\"failed\",\"event\":\"error\",\"message\":\"a\\/b went wrong\"}\n");
}

TEST(VoiceEntry, ArgumentsReachTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // A key takes the next word as its value unless that word starts with two dashes: -3 is a value,
  // --no-skip is not. A repeated key keeps its last value. The options keep the raw text, "07"
  // beside the parsed 7, and seconds is 4 when no value is given.
  const Case cases[] = {
      {{}, R"({"event":"echo","flags":[],"options":{},"seconds":4})"},
      {{"--seconds", "07"}, R"({"event":"echo","flags":[],"options":{"seconds":"07"},"seconds":7})"},
      {{"--seconds"}, R"({"event":"echo","flags":["seconds"],"options":{},"seconds":4})"},
      {{"--seconds", "-3", "--seconds", "5"}, R"({"event":"echo","flags":[],"options":{"seconds":"5"},"seconds":5})"},
      {{"--input", "--no-skip"}, R"({"event":"echo","flags":["input","no-skip"],"options":{},"seconds":4})"},
      {{"abc", "--x", "y"}, R"({"event":"echo","flags":["c"],"options":{"x":"y"},"seconds":4})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kProbe, "echo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.line + "\n");
  }
}

}  // namespace
}  // namespace nrv::voice
