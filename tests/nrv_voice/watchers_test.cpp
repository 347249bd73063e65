#include "nrv_voice/watchers.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using test::runProcess;

const std::string kProbe = std::string(NRV_TEST_BIN_DIR) + "/watch_probe";
const std::string kGone = "the app is gone: stopping\n";

std::string stdinLine(bool finished, bool aborted) {
  return std::string("{\"aborted\":") + (aborted ? "true" : "false") + ",\"event\":\"stdin\",\"finished\":" +
         (finished ? "true" : "false") + "}\n";
}

TEST(StdinWatcher, OnlyTheFinishLineFinishes) {
  struct Case {
    const char* input;
    bool finished;
  };
  // Each case is a process of its own, so the lines that must not count share one.
  const Case cases[] = {
      {"hello\nfinish\nbye\n", true},
      {" \tfinish  \r\n", true},
      {"\xC2\xA0" "finish\xE3\x80\x80\n", true},  // no-break space, ideographic space
      {"finish", true},                             // the last line needs no line feed
      // A capital, another word, a carriage return that is not part of the
      // line ending, a word cut by a line feed.
      {"Finish\nfinish now\nfinish\r\r\nfin\nish\n", false},
  };
  for (const auto& c : cases) {
    auto r = runProcess({kProbe, "stdin"}, c.input);
    EXPECT_EQ(r.status, 0) << c.input;
    // Standard input always ended here, so "aborted" is the absence of "finish".
    EXPECT_EQ(r.out, stdinLine(c.finished, !c.finished)) << c.input;
  }
}

TEST(ParentWatch, WrongParentEndsTheProcessAtOnce) {
  // Standard input stays open, and the probe would finish normally after
  // 0.3 s: only a look at the parent before the first 0.5 s pause ends it.
  for (const char* id : {"2147483647", "-7", "+1"}) {
    auto r = runProcess({kProbe, "parent", "--parent", id, "--linger-ms", "300", "--hold-stdin"});
    EXPECT_EQ(r.status, 3) << id;
    EXPECT_EQ(r.err, kGone) << id;
    EXPECT_EQ(r.out, "") << id;
  }
}

TEST(ParentWatch, EndOfStandardInputEndsTheProcessWithinHalfASecond) {
  const std::string parent = std::to_string(::getpid());
  for (const char* input : {"", "finish\n"}) {
    auto r = runProcess({kProbe, "parent", "--parent", parent, "--linger-ms", "900"}, input);
    EXPECT_EQ(r.status, 3) << input;
    EXPECT_EQ(r.err, kGone) << input;
    EXPECT_EQ(r.out, "") << input;
  }
}

TEST(ParentWatch, RightParentWithOpenInputKeepsRunning) {
  auto r = runProcess(
      {kProbe, "parent", "--parent", std::to_string(::getpid()), "--linger-ms", "700", "--hold-stdin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"event\":\"lingered\"}\n");
  EXPECT_EQ(r.err, "");
}

TEST(ParentWatch, NoUsableParentIdMeansNoWatcher) {
  // Standard input ends at once; without a watcher that changes nothing.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--parent", ""}, {"--parent", "12x"}, {"--parent", "2147483648"}}) {
    std::vector<std::string> argv{kProbe, "parent", "--linger-ms", "600"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProcess(argv);
    EXPECT_EQ(r.status, 0) << (args.empty() ? "" : args[1]);
    EXPECT_EQ(r.out, "{\"event\":\"lingered\"}\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace nrv::voice
