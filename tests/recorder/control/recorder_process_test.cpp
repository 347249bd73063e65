// The recorder as a process: its protocol on the standard streams, its exit
// at the end of input or on a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/recorder/support/recorder_child.h"
#include "tests/test_support.h"

namespace {

using nrv::test::RecorderChild;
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

TEST(RecorderProcess, SignalsEndTheCommandStreamAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    RecorderChild child({NRV_RECORDER_BIN});
    EXPECT_EQ(child.line(), R"({"event":"ready","version":"1.0.0"})");
    child.send(R"({"cmd":"dance","id":1})");
    EXPECT_EQ(child.line(),
              R"({"error":{"code":"invalid-command","message":"Unknown recorder command."},"id":1,"ok":false})");
    // Standard input stays open: the signal alone ends the recorder, and a
    // second one is harmless.
    kill(child.pid(), sig);
    kill(child.pid(), sig);
    EXPECT_EQ(child.wait(), 0) << "signal " << sig;
  }
}

TEST(RecorderProcess, AGoneReaderIsNoSignal) {
  int outPipe[2];
  ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  close(outPipe[0]);  // nobody reads the recorder's output
  signal(SIGPIPE, SIG_IGN);
  RecorderChild child({NRV_RECORDER_BIN}, outPipe[1]);
  close(outPipe[1]);
  child.send(R"({"cmd":"dance","id":1})");
  child.closeInput();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "nrv-recorder: cannot write to standard output: Broken pipe\n");
}

}  // namespace
