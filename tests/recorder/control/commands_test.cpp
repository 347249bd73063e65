// The recorder's commands handled in this process, as the command loop
// handles them, on the synthetic platform: how "start" reads its numbers,
// and which recording a queued internal stop ends.
#include "recorder/control/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench/null_writer.h"
#include "recorder/control/command_loop.h"
#include "recorder/platform/synthetic/synthetic_platform.h"
#include "tests/test_support.h"

namespace nrv::recorder {
namespace {

using nlohmann::json;
using nrv::test::TempDir;
namespace fs = std::filesystem;

// The command loop's side of a recorder: lines in, replies out, and the
// lines a recording queues for itself kept for the test to hand on.
class Loop {
 public:
  Loop()
      : commands_(makeSyntheticPlatform(parts,
                                        [](const fs::path& path, FileType) {
                                          nrv::test::writeFile(path, "");
                                          return std::make_unique<NullWriter>();
                                        }),
                  [this](std::string line) {
                    std::lock_guard hold(lock_);
                    queued_.push_back(std::move(line));
                  }) {}
  ~Loop() { commands_.shutdown(); }

  // The reply to `line`, or null when it has none.
  json send(const std::string& line) {
    std::optional<nrv::json::Object> reply = handleLine(line, commands_);
    return reply ? json::parse(*nrv::json::serialize(*reply)) : json(nullptr);
  }

  // The first line the recording queued for itself, waiting up to 10 s.
  std::string queuedLine() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard hold(lock_);
        if (!queued_.empty()) return queued_.front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  SyntheticParts parts;

 private:
  std::mutex lock_;
  std::vector<std::string> queued_;
  Commands commands_;
};

struct Row {
  std::string text;     // the JSON text of the value under test
  std::string message;  // the error's message, "" for accepted
};

// Starts `start` (a "start" line with "FOLDER" for the folder and "VALUE"
// for the value) once per row and checks each answer; an accepted
// recording is cancelled.
void expectStarts(const std::string& start, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    TempDir dir;
    std::string line = start;
    line.replace(line.find("FOLDER"), 6, (dir / "take").string());
    for (size_t at; (at = line.find("VALUE")) != std::string::npos;) line.replace(at, 5, row.text);
    Loop loop;
    const json reply = loop.send(line);
    if (row.message.empty()) {
      EXPECT_EQ(reply["result"], json({{"accepted", true}})) << reply.dump();
      EXPECT_EQ(loop.send(R"({"cmd":"cancel"})")["result"], json({{"cancelled", true}}));
    } else {
      EXPECT_EQ(reply.value("error", json::object()).value("message", ""), row.message) << reply.dump();
    }
  }
}

// Every number is range-checked before it is narrowed: 2^32 + k never
// passes for k. A value of the wrong type counts as missing.
TEST(StartNumbers, FrameRate) {
  const std::string refused = "Frame rate must be 30 or 60.";
  expectStarts(R"({"cmd":"start","folder":"FOLDER","source":{"kind":"display","displayId":1},"fps":VALUE})",
               {{"30", ""},
                {"60", ""},
                {"30.0", ""},
                {"4294967326", refused},   // 2^32 + 30
                {"4294967356", refused},   // 2^32 + 60
                {"-4294967266", refused},  // -2^32 + 30
                {"18446744073709551615", refused},
                {"1e300", refused},  // integral, only not 30 or 60
                {"-0", refused},
                {"30.5", ""},  // not integral: 30
                {"\"60\"", ""},
                {"true", ""}});
}

TEST(StartNumbers, DisplayAndWindowIds) {
  const std::string display = "That display is no longer available.";
  expectStarts(R"({"cmd":"start","folder":"FOLDER","source":{"kind":"display","displayId":VALUE}})",
               {{"1", ""},
                {"1.0", ""},
                {"4294967297", display},
                {"-4294967295", display},
                {"18446744073709551617", display},
                {"1.5", display},
                {"1e300", display},
                {"-0", display},
                {"\"1\"", display},
                {"true", display}});
  const std::string window = "That window is no longer available.";
  expectStarts(R"({"cmd":"start","folder":"FOLDER","source":{"kind":"window","windowId":VALUE}})",
               {{"101", ""},
                {"4294967397", window},
                {"-4294967195", window},
                {"101.5", window},
                {"1e300", window},
                {"-0", window},
                {"\"101\"", window},
                {"true", window}});
}

TEST(StartNumbers, ExcludedProcessIds) {
  Loop probe;
  int64_t pid = 0;
  for (const WindowInfo& window : probe.parts.screen->content(false).windows) {
    if (window.id == 101 && window.pid) pid = *window.pid;
  }
  ASSERT_GT(pid, 0);
  const std::string gone = "That window is no longer available.";
  const int64_t wrap = int64_t{1} << 32;
  // A list with one element that is not a signed 32-bit integer counts as
  // missing: nothing is left out.
  expectStarts(R"({"cmd":"start","folder":"FOLDER","source":{"kind":"window","windowId":101},"excludePids":[VALUE]})",
               {{std::to_string(pid), gone},
                {std::to_string(pid) + ".0", gone},
                {std::to_string(pid + wrap), ""},
                {std::to_string(pid - wrap), ""},
                {std::to_string(pid) + ".5", ""},
                {"1e300", ""},
                {"-0", ""},
                {"\"" + std::to_string(pid) + "\"", ""},
                {"true", ""}});
}

TEST(StartNumbers, AreaRectangle) {
  const std::string invalid = "Choose a valid recording area.";
  const std::string outside = "The recording area must fit inside the display.";
  expectStarts(
      R"({"cmd":"start","folder":"FOLDER","source":{"kind":"area","displayId":1,"rect":{"x":VALUE,"y":0,"w":640,"h":360}}})",
      {{"10", ""},
       {"10.5", ""},
       {"-0", ""},
       {"4294967306", outside},
       {"-4294967286", outside},
       {"18446744073709551615", outside},
       {"1e300", outside},
       {"\"10\"", invalid},
       {"true", invalid}});
}

TEST(StartNumbers, DeviceIdsAreText) {
  // A number is no id: a camera or microphone id that is not text counts as
  // missing (no such track), a phone's as not found.
  expectStarts(
      R"({"cmd":"start","folder":"FOLDER","source":{"kind":"display","displayId":1},"cameraId":VALUE,"microphoneId":VALUE})",
      {{"4294967297", ""}, {"-0", ""}, {"true", ""}});
  expectStarts(R"({"cmd":"start","folder":"FOLDER","source":{"kind":"device","deviceId":VALUE}})",
               {{"4294967297", "Connect and unlock your iPhone."}, {"1e300", "Connect and unlock your iPhone."}});
}

// A recording that fails queues its own stop behind the lines already read.
// When those were "stop" and "start", the queued stop must not end the new
// recording.
TEST(InternalStop, EndsOnlyTheRecordingThatFailed) {
  TempDir dir;
  Loop loop;
  auto start = [&](const char* name) {
    return json({{"cmd", "start"},
                 {"folder", (dir / name).string()},
                 {"source", {{"kind", "display"}, {"displayId", 1}}},
                 {"microphoneId", SyntheticDevices::kMicrophoneId}})
        .dump();
  };
  loop.parts.devices->setFailAfter(SyntheticDevices::kMicrophoneId, 0.2);
  ASSERT_EQ(loop.send(start("first"))["result"], json({{"accepted", true}}));
  loop.parts.devices->setFailAfter(SyntheticDevices::kMicrophoneId, std::nullopt);
  const std::string internalStop = loop.queuedLine();
  ASSERT_NE(internalStop, "") << "the first recording did not fail";

  loop.send(R"({"cmd":"stop"})");
  ASSERT_EQ(loop.send(start("second"))["result"], json({{"accepted", true}}));
  EXPECT_EQ(loop.send(internalStop), json(nullptr));
  // The second recording runs on.
  EXPECT_EQ(loop.send(R"({"cmd":"mute","mic":true})")["result"], json({{"muted", true}}));
  EXPECT_EQ(loop.send(R"({"cmd":"cancel"})")["result"], json({{"cancelled", true}}));
}

// Sent by hand, the line still stops whatever records.
TEST(InternalStop, WithoutANumberStopsTheCurrentRecording) {
  TempDir dir;
  Loop loop;
  const json start = {{"cmd", "start"}, {"folder", (dir / "take").string()}, {"source", {{"kind", "external"}}}};
  ASSERT_EQ(loop.send(start.dump())["result"], json({{"accepted", true}}));
  EXPECT_EQ(loop.send(R"({"cmd":"internal-stop"})").value("error", json::object()).value("message", ""),
            "No screen frames were recorded.");
  EXPECT_EQ(loop.send(R"({"cmd":"stop"})")["error"]["message"], "No recording is running.");
}

}  // namespace
}  // namespace nrv::recorder
