// Recordings made by the real recorder on a private headless GNOME desktop
// (Wayland): the screen through the desktop portal and PipeWire, with the
// grant stored beforehand so no dialog shows. Files are judged against the
// manifest: the video's length is the recording's within one frame, and at
// least the share of its frames that recorder_clock.h asks for are there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/recorder/support/recorder_child.h"
#include "tests/recorder/support/test_servers.h"
#include "tests/recorder/support/recorder_clock.h"
#include "tests/recorder/support/screen_video.h"
#include "tests/recorder/support/wayland_desktop.h"
#include "tests/test_support.h"

namespace nrv::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

double number(const json& text) { return std::stod(text.get<std::string>()); }

// A loaded machine's desktop takes a few seconds to send its first picture.
constexpr double kFirstFrameWithin = 30;

class WaylandRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<WaylandDesktop>();
    if (!desktop_->running()) GTEST_SKIP() << desktop_->problem();
    desktop_->use();
    ASSERT_TRUE(desktop_->grantScreenCast());
  }
  std::unique_ptr<WaylandDesktop> desktop_;
};

TEST_F(WaylandRecording, DisplayAtThirtyAndSixtyFramesASecond) {
  WaylandTestWindow window({"--block", "300,200,200,150"});
  ASSERT_TRUE(window.shown);
  for (int fps : {30, 60}) {
    SCOPED_TRACE(fps);
    TempDir dir;
    struct stat before{};
    ASSERT_EQ(::stat(desktop_->tokenFile().c_str(), &before), 0);
    RecorderSession recorder({NRV_RECORDER_BIN});
    const json displays = displaysOf(recorder);
    ASSERT_EQ(displays.size(), 1u) << displays.dump();
    const json manifest =
        record(recorder, startCommand(dir / "take", {{"kind", "display"}, {"displayId", displays[0]["id"]}}, fps), 5,
               kFirstFrameWithin);
    ASSERT_FALSE(manifest.is_null());
    EXPECT_EQ(manifest["source"]["frame"], (json{{"x", 0}, {"y", 0}, {"w", 1280}, {"h", 720}}));
    EXPECT_EQ(manifest["source"]["scale"], 1);
    EXPECT_EQ(manifest["events"], nullptr);  // no input log on Wayland
    const fs::path video = dir / "take" / "screen.mp4";
    expectScreenVideo(video, fps, manifest, KeyFrames::unchecked);
    expectBoxAt(boxOf(pictureAt(video, 2.5), 1280, 0xE02020), 300, 200, 200, 150);
    // The moving block is there too, somewhere along the bottom.
    const Box moving = boxOf(pictureAt(video, 3.0), 1280, 0x20C040);
    EXPECT_NEAR(moving.y0, 600, 2);
    // Every start hands out a token (GNOME hands out the same one again for
    // a remembered grant), which replaced the stored one as a new file.
    EXPECT_FALSE(readFile(desktop_->tokenFile()).empty());
    struct stat after{};
    ASSERT_EQ(::stat(desktop_->tokenFile().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
  }
}

TEST_F(WaylandRecording, AnAreaOfAStillScreenGivesEveryFrameAndTheSystemSound) {
  WaylandTestWindow window({"--block", "300,200,200,150", "--still"});
  ASSERT_TRUE(window.shown);
  // The system's sound still comes through PulseAudio: a private server's
  // default sink.
  SoundServer sound;
  if (sound.address().empty()) GTEST_SKIP() << "no sound server";
  ::setenv("PULSE_SERVER", sound.address().c_str(), 1);
  TempDir dir;
  RecorderSession recorder({NRV_RECORDER_BIN});
  const json displays = displaysOf(recorder);
  ASSERT_EQ(displays.size(), 1u);
  json source = {{"kind", "area"},
                 {"displayId", displays[0]["id"]},
                 {"rect", {{"x", 200}, {"y", 150}, {"w", 400}, {"h", 300}}}};
  json start = startCommand(dir / "take", source);
  start["systemAudio"] = true;
  const json manifest = record(recorder, start, 3, kFirstFrameWithin);
  ASSERT_FALSE(manifest.is_null());
  EXPECT_EQ(manifest["files"]["screen"]["hasAudio"], true);
  EXPECT_EQ(manifest["source"]["frame"], (json{{"x", 200}, {"y", 150}, {"w", 400}, {"h", 300}}));
  EXPECT_EQ(manifest["files"]["screen"]["width"], 400);
  const fs::path video = dir / "take" / "screen.mp4";
  // Nothing changes on the screen: the desktop sends one picture, the
  // recorder repeats it on its schedule.
  expectScreenVideo(video, 30, manifest, KeyFrames::unchecked);
  expectBoxAt(boxOf(pictureAt(video, 1.5), 400, 0xE02020), 100, 50, 200, 150);
  const json audio = ffprobe(video.string(), "-select_streams a:0 -show_entries stream=codec_name,sample_rate,duration");
  ASSERT_EQ(audio["streams"].size(), 1u) << audio.dump();
  EXPECT_EQ(audio["streams"][0]["codec_name"], "aac");
  // The idle sink wakes up for the recording: its first blocks come late.
  EXPECT_GT(number(audio["streams"][0]["duration"]), 1.5);
}

TEST_F(WaylandRecording, ACompositorThatGoesAwayEndsTheRecordingAndSavesIt) {
  WaylandTestWindow window({"--block", "300,200,200,150"});
  ASSERT_TRUE(window.shown);
  TempDir dir;
  RecorderSession recorder({NRV_RECORDER_BIN});
  const json displays = displaysOf(recorder);
  ASSERT_EQ(displays.size(), 1u);
  ASSERT_EQ(recorder.call(startCommand(dir / "take", {{"kind", "display"}, {"displayId", displays[0]["id"]}}))["ok"],
            true);
  ASSERT_FALSE(recorder.waitEvent("started", 30).is_null());
  sleepFor(1.5);
  ASSERT_EQ(::kill(desktop_->compositor(), SIGKILL), 0);

  const json error = recorder.waitEvent("error", 10);
  ASSERT_FALSE(error.is_null());
  EXPECT_EQ(error["code"], "source-gone");
  EXPECT_EQ(error["fatal"], true);
  ASSERT_FALSE(recorder.waitEvent("stopped", 10).is_null());
  recorder.child().closeInput();
  EXPECT_EQ(recorder.child().wait(20), 0) << recorder.child().errors();
  int errors = 0;
  for (const json& line : recorder.lines()) errors += line.value("event", "") == "error";
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(fs::exists(dir / "take" / "manifest.json"));
  const json video = ffprobe((dir / "take" / "screen.mp4").string(),
                             "-count_frames -select_streams v:0 -show_entries stream=duration,nb_read_frames");
  ASSERT_EQ(video["streams"].size(), 1u);
  EXPECT_GT(number(video["streams"][0]["duration"]), 1.0);
  EXPECT_GT(number(video["streams"][0]["nb_read_frames"]), 30);
}

}  // namespace
}  // namespace nrv::test
