// The recorder as a process: its protocol on the standard streams, its exit
// at the end of input or on a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/test_support.h"

extern char** environ;

namespace {

using nrv::test::runProcess;

TEST(RecorderProcess, ProtocolUntilTheEndOfInput) {
  auto run = runProcess({NRV_RECORDER_BIN},
                        "{\"cmd\":\"dance\",\"id\":7}\n"
                        "\n"
                        "not json\n"
                        "{\"id\":3}\r\n"
                        "{\"cmd\":\"dance\"}\r\n"
                        "{\"cmd\":\"dance\",\"id\":{\"b\":[1,\"x\"],\"a\":null}}");  // no final line feed
  const std::string unknown = R"({"error":{"code":"invalid-command","message":"Unknown recorder command."},"id":)";
  const std::string notACommand =
      R"({"error":{"code":"invalid-command","message":"Send a JSON command."},"id":null,"ok":false})";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"event\":\"ready\",\"version\":\"1.0.0\"}\n" +               //
                         unknown + "7,\"ok\":false}\n" +                            //
                         notACommand + "\n" + notACommand + "\n" + notACommand + "\n" +  //
                         unknown + "null,\"ok\":false}\n" +                         //
                         unknown + "{\"a\":null,\"b\":[1,\"x\"]},\"ok\":false}\n");
  EXPECT_EQ(run.err, "");
}

// A recorder whose standard input stays open until the test closes it.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;

  explicit Child(int stdoutFd = -1) {
    int inPipe[2], outPipe[2], errPipe[2];
    EXPECT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd >= 0 ? stdoutFd : outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    char* argv[] = {const_cast<char*>(NRV_RECORDER_BIN), nullptr};
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
    err = errPipe[0];
  }
  ~Child() {
    if (in >= 0) close(in);
    close(out);
    close(err);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next line of standard output, or "" after 30 s or at its end.
  std::string line() {
    std::string text;
    char c;
    for (;;) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0 || read(out, &c, 1) != 1) return text;
      if (c == '\n') return text;
      text.push_back(c);
    }
  }

  // The exit status, or -1 when the process does not end within 30 s.
  int wait() {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }
};

TEST(RecorderProcess, SignalsEndTheCommandStreamAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    Child child;
    EXPECT_EQ(child.line(), R"({"event":"ready","version":"1.0.0"})");
    child.send(R"({"cmd":"dance","id":1})");
    EXPECT_EQ(child.line(),
              R"({"error":{"code":"invalid-command","message":"Unknown recorder command."},"id":1,"ok":false})");
    // Standard input stays open: the signal alone ends the recorder, and a
    // second one is harmless.
    kill(child.pid, sig);
    kill(child.pid, sig);
    EXPECT_EQ(child.wait(), 0) << "signal " << sig;
  }
}

TEST(RecorderProcess, AGoneReaderIsNoSignal) {
  int outPipe[2];
  ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  close(outPipe[0]);  // nobody reads the recorder's output
  signal(SIGPIPE, SIG_IGN);
  Child child(outPipe[1]);
  close(outPipe[1]);
  child.send(R"({"cmd":"dance","id":1})");
  close(child.in);
  child.in = -1;
  EXPECT_EQ(child.wait(), 0);
  char text[200] = {};
  ASSERT_GT(read(child.err, text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "nrv-recorder: cannot write to standard output: Broken pipe\n");
}

}  // namespace
