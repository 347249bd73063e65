/*
 * Checks the JSON command channel at its edges: how lines are parsed and answered, how they queue
 * between threads, how output lines reach standard output and who may use descriptor 3. The
 * command lines handled here are all refused, so a default-constructed Platform is enough. The
 * output tests point STDOUT_FILENO at a pipe and later restore it, which affects the whole
 * process. They flush before restoring, because lines still queued at that moment would otherwise
 * go to the real output.
 */
#include "recorder/control/command_loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>

#include "recorder/capture/recorder_error.h"
#include "recorder/control/preview_descriptor.h"

namespace nrv::recorder {
namespace {

// Builds a fresh Commands for each line, so no case depends on an earlier one. The two
// parenthesised results keep "no reply" and "reply that cannot be serialised" apart from real JSON
// in a failed comparison.
std::string reply(std::string_view line) {
  Commands commands(Platform{}, [](std::string) {});
  std::optional<json::Object> out = handleLine(line, commands);
  if (!out) return "(none)";
  return json::serialize(*out).value_or("(unserialisable)");
}

const char kNotACommand[] =
    R"({"error":{"code":"invalid-command","message":"Send a JSON command."},"id":null,"ok":false})";

TEST(HandleLine, NotACommand) {
  const std::string deep = "{\"cmd\":\"x\",\"id\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string cases[] = {"",
                               "hello",
                               "[]",
                               "{}",
                               R"({"id":3})",
                               R"({"cmd":7,"id":3})",
                               R"({"cmd":null})",
                               R"({"cmd":"x")",
                               "\"cmd\"",
                               "{\"cmd\":\"\xff\"}",  // not UTF-8
                               deep};
  // The id is null even for {"cmd":7,"id":3}: without a text "cmd" the line is no command, and its
  // id is not echoed. The message is cut to 40 characters because the deep case is over 200,000
  // long.
  for (const std::string& line : cases) EXPECT_EQ(reply(line), kNotACommand) << line.substr(0, 40);
}

TEST(HandleLine, EchoesTheIdOfAnUnknownCommand) {
  // The deepest id still accepted: 512 levels with the command object.
  const std::string deepest = std::string(511, '[') + std::string(511, ']');
  // Ids are compared as serialised text, so the slash comes back escaped and object keys come back
  // sorted, "a" before "z". -9007199254740993 is -(2^53 + 1), which a double cannot hold, so an id
  // that passed through one would come back changed.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"dance","id":7})", "7"},
      {R"({"cmd":"dance"})", "null"},
      {R"({"cmd":"dance","id":null})", "null"},
      {R"({"cmd":"dance","id":"a/b"})", R"("a\/b")"},
      {R"({"cmd":"dance","id":{"z":1,"a":[true,-2.5,{}]}})", R"({"a":[true,-2.5,{}],"z":1})"},
      {R"({"cmd":"dance","id":[]})", "[]"},
      {R"({"cmd":"dance","id":-9007199254740993})", "-9007199254740993"},
      {R"({"cmd":"dance","id":)" + deepest + "}", deepest},
  };
  for (const auto& [line, id] : cases) {
    EXPECT_EQ(reply(line),
              R"({"error":{"code":"invalid-command","message":"Unknown recorder command."},"id":)" + id +
                  R"(,"ok":false})")
        << line.substr(0, 40);
  }
}

TEST(HandleLine, EchoesLargeAndOddIdsAsParsed) {
  const std::pair<std::string, std::string> cases[] = {
      {"18446744073709551615", "18446744073709551615"},  // 2^64 - 1
      {"9223372036854775808", "9223372036854775808"},    // 2^63
      {"-9223372036854775808", "-9223372036854775808"},
      {"0.1", "0.1"},
      {"1e300", "1e+300"},
      {"-0.0", "-0"},
  };
  for (const auto& [id, echoed] : cases) {
    EXPECT_EQ(reply(R"({"cmd":"dance","id":)" + id + "}"),
              R"({"error":{"code":"invalid-command","message":"Unknown recorder command."},"id":)" + echoed +
                  R"(,"ok":false})")
        << id;
  }
  // A 1 MiB text comes back byte for byte.
  std::string text;
  while (text.size() < (1u << 20)) text += "id \xc3\xa9 " + std::to_string(text.size() % 97) + ";";
  // The text has nothing that JSON must escape, so the same quoted string serves as input and as
  // expected output.
  const std::string quoted = "\"" + text + "\"";
  const std::string answer = reply(R"({"cmd":"dance","id":)" + quoted + "}");
  EXPECT_NE(answer.find(R"("id":)" + quoted + ","), std::string::npos);
}

TEST(RequiredBool, OnlyJsonBooleans) {
  auto command = nlohmann::json::parse(R"({"mic":true,"on":false,"one":1,"text":"true","nothing":null})");
  EXPECT_TRUE(requiredBool(command, "mic"));
  EXPECT_FALSE(requiredBool(command, "on"));
  for (const char* key : {"one", "text", "nothing", "missing"}) {
    try {
      // Reaching the next line means nothing was thrown, which is itself a failure; a missing key
      // and a mistyped one must raise the same error.
      requiredBool(command, key);
      ADD_FAILURE() << key;
    } catch (const RecorderError& e) {
      EXPECT_EQ(e.code(), RecorderErrorCode::invalidCommand);
      EXPECT_EQ(e.message(), "Send a boolean for " + std::string(key) + ".");
    }
  }
}

TEST(Arguments, DefaultsForMissingOrMistypedKeys) {
  auto command = nlohmann::json::parse(R"({"permission":"camera","thumbnails":true,"one":1,"text":"yes"})");
  EXPECT_EQ(textArgument(command, "permission", ""), "camera");
  EXPECT_EQ(textArgument(command, "one", "d"), "d");
  EXPECT_EQ(textArgument(command, "missing", ""), "");
  EXPECT_TRUE(boolArgument(command, "thumbnails", false));
  EXPECT_FALSE(boolArgument(command, "one", false));
  EXPECT_FALSE(boolArgument(command, "text", false));
  EXPECT_TRUE(boolArgument(command, "missing", true));
}

// An empty line is still a line, distinct from the nullopt that marks the end. Lines offered after
// end() are dropped, and next() keeps returning nullopt once the queue is drained.
TEST(CommandStream, DrainsWhatCameBeforeTheEnd) {
  CommandStream stream;
  stream.offer("a");
  stream.offer("");
  stream.end();
  stream.offer("late");
  EXPECT_EQ(stream.next(), "a");
  EXPECT_EQ(stream.next(), "");
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(CommandStream, ManyProducersOneConsumer) {
  CommandStream stream;
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) stream.offer("a" + std::to_string(i));
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i) stream.offer("b" + std::to_string(i));
  });
  int nextA = 0, nextB = 0;
  while (nextA + nextB < 2000) {
    // Dereferencing is sound only because end() is called after this loop, so next() has no end to
    // report yet. The conditional advances just the counter of the producer that sent the line:
    // "a0" moves nextA to 1 and leaves nextB alone.
    std::string line = *stream.next();
    // Each producer's lines arrive in the order offered.
    EXPECT_EQ(line, (line[0] == 'a' ? "a" + std::to_string(nextA++) : "b" + std::to_string(nextB++)));
  }
  a.join();
  b.join();
  stream.end();
  EXPECT_EQ(stream.next(), std::nullopt);
}

// Runs `body` with standard output going into a pipe and returns what it wrote.
std::string captureOutput(const std::function<void()>& body) {
  int fds[2];
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  // Leaves STDOUT_FILENO as the only write end, so that restoring it later closes the pipe for
  // writing.
  close(fds[1]);
  std::string out;
  // Reads while `body` runs; a pipe holds a limited amount, and about 2 MB from the threaded test
  // would otherwise block the writer.
  std::thread drain([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  });
  body();
  // Lines leave through the writer thread.
  EXPECT_TRUE(flushOutput(10));
  // Must come before the join: it closes the last write end, and only then does read() return 0
  // and let the drain thread finish.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  drain.join();
  close(fds[0]);
  return out;
}

TEST(Emit, LinesFromManyThreadsStayWhole) {
  // Lines longer than a pipe writes atomically, so only the lock keeps them whole.
  const std::string a(20000, 'a'), b(20000, 'b');
  const int perThread = 50;
  std::string out = captureOutput([&] {
    std::thread one([&] {
      for (int i = 0; i < perThread; ++i) emit({{"event", "level"}, {"mic", a}});
    });
    std::thread two([&] {
      for (int i = 0; i < perThread; ++i) emit({{"event", "level"}, {"mic", b}});
    });
    emit({{"id", 1}, {"ok", true}, {"result", json::Object{}}});
    one.join();
    two.join();
  });
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // A line mixing pieces of two writers equals none of the three accepted texts.
    bool whole = line == R"({"event":"level","mic":")" + a + "\"}" ||
                 line == R"({"event":"level","mic":")" + b + "\"}" || line == R"({"id":1,"ok":true,"result":{}})";
    EXPECT_TRUE(whole) << line.substr(0, 80);
  }
  EXPECT_EQ(count, 2 * perThread + 1);
}

TEST(Emit, DropsWhatCannotBeSerialised) {
  std::string out = captureOutput([] {
    // NaN has no JSON form, so the whole line is dropped and the next one is unaffected.
    emit({{"event", "level"}, {"mic", std::nan("")}});
    emit({{"event", "ready"}, {"version", helperVersion}});
  });
  EXPECT_EQ(out, "{\"event\":\"ready\",\"version\":\"1.0.0\"}\n");
}

TEST(Emit, EveryStallOfTheReaderIsReported) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Lets the reads below return at once on an empty pipe instead of hanging the test.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  std::atomic<int> overflows{0};
  setOutputOverflowHandler([&] { ++overflows; });
  // Nobody reads: lines pile up until the reader counts as gone.
  const std::string big(100000, 'x');
  auto stall = [&](int reported) {
    for (int i = 0; i < 300 && overflows < reported; ++i) emit({{"event", "level"}, {"mic", big}});
  };
  // The reader comes back and takes everything.
  auto readAll = [&] {
    char buffer[65536];
    // Only reads that yield nothing count towards the limit, so a large backlog cannot exhaust it.
    for (int i = 0; i < 100000 && !flushOutput(0.001);) {
      if (read(fds[0], buffer, sizeof buffer) <= 0) ++i;
    }
    while (read(fds[0], buffer, sizeof buffer) > 0) {
    }
  };
  // Checked once standard output is back: a failure written into the pipe
  // would wait for a reader.
  stall(1);
  // Taken before the pipe is drained, so it shows one report per stall; reaching 2 later shows
  // that reporting works again after a recovery.
  const int first = overflows;
  readAll();
  stall(2);  // later in the same process
  const int second = overflows;
  readAll();
  const bool flushed = flushOutput(1);
  // The handler refers to the local counter, so it is removed before that goes out of scope.
  setOutputOverflowHandler(nullptr);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[0]);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_TRUE(flushed);
}

// The claim changes descriptor 3 of the process, so each case runs in a child.
TEST(PreviewDescriptor, OnlyPipesAndSocketsAreChannels) {
  enum Setup { kClosed, kRegularFile, kPipe };
  for (Setup setup : {kClosed, kRegularFile, kPipe}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fds[2];
      // Drops whatever the child inherited as 3. The calls below may then be handed 3 themselves,
      // and dup2 copes with that too.
      close(3);
      if (setup == kRegularFile) {
        char path[] = "/tmp/recorder-fd3-XXXXXX";
        int fd = mkstemp(path);
        unlink(path);
        dup2(fd, 3);
      } else if (setup == kPipe) {
        if (pipe(fds) != 0) _exit(10);
        dup2(fds[1], 3);
      }
      bool available = claimPreviewDescriptor();
      // The child leaves through _exit, so it never returns into the parent's test run; each exit
      // code names the check that failed.
      if (available != (setup == kPipe) || previewDescriptorAvailable() != available) _exit(11);
      struct stat st {}, null {};
      if (fstat(3, &st) != 0 || stat("/dev/null", &null) != 0) _exit(12);
      // Compares device numbers, which identify /dev/null whatever path opened it.
      bool isNull = S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
      // Fails unless exactly one holds: 3 is still the pipe, or 3 is now /dev/null. Keeping 3
      // occupied means a later open cannot be given that number.
      if (isNull == (setup == kPipe)) _exit(13);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The status printed is the raw wait value, so exit code 11 typically shows as 2816, which is
    // 11 * 256.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "setup " << setup << " status " << status;
  }
}

}  // namespace
}  // namespace nrv::recorder
