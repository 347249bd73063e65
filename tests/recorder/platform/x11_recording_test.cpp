// Recordings made by the real recorder on a private X server: the files
// checked with ffprobe and their pictures decoded with ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "recorder/platform/host_clock.h"

#include "tests/recorder/support/recorder_child.h"
#include "tests/recorder/support/recorder_clock.h"
#include "tests/recorder/support/screen_video.h"
#include "tests/recorder/support/test_servers.h"
#include "tests/test_support.h"

namespace nrv::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Drives the real recorder as a child process against an X server started for each test, then
// judges what it left behind: the manifest, the decoded video and the event log. Every test points
// the environment at its server first, so that the windows and the recorder it starts afterwards
// find it. Windows are painted in known colours, so a decoded picture shows where each one landed.
// Tests that act during a recording send "start" themselves and wait for "started", whose
// "hostStartMs" turns host clock readings into session time; the others leave the whole take to
// record().
void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// ffprobe writes durations as JSON strings, which get<double>() would refuse with an exception;
// text that is no number makes std::stod throw and fails the test.
double number(const json& text) { return std::stod(text.get<std::string>()); }

TEST(X11Recording, DisplayAtThirtyAndSixtyFramesASecond) {
  XServer x(1920, 1080);
  if (x.display().empty()) GTEST_SKIP() << "no X server";
  useServers(x.display(), "");
  // No window manager: the window lies exactly where it asks to.
  TestWindow block({"--size", "200x150", "--at", "300,200", "--color", "E02020", "--undecorated"});
  ASSERT_NE(block.id, 0u);
  for (int fps : {30, 60}) {
    SCOPED_TRACE(fps);
    TempDir dir;
    RecorderSession recorder({NRV_RECORDER_BIN});
    const json displays = displaysOf(recorder);
    ASSERT_EQ(displays.size(), 1u) << displays.dump();
    const json manifest =
        record(recorder, startCommand(dir / "take", {{"kind", "display"}, {"displayId", displays[0]["id"]}}, fps), 5);
    ASSERT_FALSE(manifest.is_null());
    EXPECT_EQ(manifest["source"]["frame"], (json{{"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}}));
    EXPECT_EQ(manifest["source"]["scale"], 1);
    EXPECT_EQ(manifest["files"]["screen"]["fps"], fps);
    const fs::path video = dir / "take" / "screen.mp4";
    // At 60 frames a second a machine of two cores may drop a few frames
    // where a key frame falls; the key frames are checked at 30.
    expectScreenVideo(video, fps, manifest, fps == 30 ? KeyFrames::everyTwoSeconds : KeyFrames::unchecked);
    // 2.5 s is the middle of the five-second take. The 1920 is the row length, needed to turn
    // offsets in the raw picture back into x and y.
    expectBoxAt(boxOf(pictureAt(video, 2.5), 1920, 0xE02020), 300, 200, 200, 150);
  }
}

TEST(X11Recording, AreaOfTheRightHandMonitor) {
  XServer x(1920, 1080);
  if (x.display().empty()) GTEST_SKIP() << "no X server";
  useServers(x.display(), "");
  // Two monitors side by side on the one screen.
  ASSERT_EQ(runQuiet({"/usr/bin/xrandr", "--setmonitor", "*left", "960/254x1080/286+0+0", "screen"}), 0);
  // The geometry reads pixels/millimetres for width and height, then the offset: this monitor
  // starts at x = 960, where the left one ends. It is tied to no output because the left monitor
  // already has the one named "screen".
  ASSERT_EQ(runQuiet({"/usr/bin/xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"}), 0);
  // The area is (100, 200, 400, 300) on the right monitor: (1060, 200) on
  // the screen. One window inside it, one just beside it.
  TestWindow inside({"--size", "100x80", "--at", "1160,300", "--color", "20C040", "--undecorated"});
  // The area ends at x = 1060 + 400 = 1460, so this window starts 10 pixels past its right edge.
  // Its rows do overlap the area's, so a grab shifted or widened to the right would show it.
  TestWindow beside({"--size", "100x100", "--at", "1470,250", "--color", "2040E0", "--undecorated"});
  ASSERT_NE(inside.id, 0u);
  ASSERT_NE(beside.id, 0u);

  TempDir dir;
  RecorderSession recorder({NRV_RECORDER_BIN});
  const json displays = displaysOf(recorder);
  ASSERT_EQ(displays.size(), 2u) << displays.dump();
  // The area below is given relative to displays[1], so that entry has to be the right-hand
  // monitor; otherwise the later positions would mean nothing.
  ASSERT_EQ(displays[1]["frame"]["x"], 960);
  const json area = {{"kind", "area"},
                     {"displayId", displays[1]["id"]},
                     {"rect", {{"x", 100}, {"y", 200}, {"w", 400}, {"h", 300}}}};
  const json manifest = record(recorder, startCommand(dir / "take", area), 2);
  ASSERT_FALSE(manifest.is_null());
  // The manifest gives the area in screen coordinates, not the monitor's: x is 960 + 100 = 1060,
  // while y stays 200 because both monitors start at the top.
  EXPECT_EQ(manifest["source"]["frame"], (json{{"x", 1060}, {"y", 200}, {"w", 400}, {"h", 300}}));
  EXPECT_EQ(manifest["source"]["scale"], 1);
  EXPECT_EQ(manifest["files"]["screen"]["width"], 400);
  EXPECT_EQ(manifest["files"]["screen"]["height"], 300);
  const std::string picture = pictureAt(dir / "take" / "screen.mp4", 1);
  // Pictures come as three bytes a pixel with no padding. The size is checked before boxOf splits
  // the bytes into rows of 400.
  ASSERT_EQ(picture.size(), 400u * 300 * 3);
  // The window's place in the video is its screen place less the area's corner: 1160 - 1060 = 100
  // and 300 - 200 = 100.
  expectBoxAt(boxOf(picture, 400, 0x20C040), 100, 100, 100, 80);
  EXPECT_EQ(boxOf(picture, 400, 0x2040E0).pixels, 0);
}

// The lines of a recording's "events.jsonl".
std::vector<json> eventLines(const fs::path& file) {
  std::vector<json> lines;
  std::ifstream in(file);
  // A half-written line makes the parser throw, which fails the test. A missing file gives an
  // empty list, so callers have to check that they found the events they expect.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// When xdotool ran, in session milliseconds.
struct Span {
  double from = 0;
  double to = 0;
};

// Runs xdotool with `args` on $DISPLAY, given the recording's "hostStartMs".
Span xdotool(const std::vector<std::string>& args, double hostStartMs) {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Span span;
  // The clock is read before xdotool is launched and again after it exits, so the span also covers
  // the tool's own start and end. The input it made falls somewhere inside.
  span.from = recorder::hostSeconds() * 1000 - hostStartMs;
  // A gtest ASSERT can only be used in a function returning void, so a failed run is recorded here
  // and the span is still returned.
  EXPECT_EQ(runQuiet(argv), 0);
  span.to = recorder::hostSeconds() * 1000 - hostStartMs;
  return span;
}

// An event's session time lies within the span of the command that made it.
void expectWithin(const json& line, const Span& span) {
  // Five milliseconds of slack on either side: a command that ran from 1000 to 1040 accepts an
  // event from 995 to 1045.
  EXPECT_GE(line["t"].get<double>(), span.from - 5) << line.dump();
  EXPECT_LE(line["t"].get<double>(), span.to + 5) << line.dump();
}

TEST(X11Recording, PointerAndShortcutsLandAtTheirVideoPixels) {
  XServer x(1920, 1080);
  if (x.display().empty() || ::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no X server or xdotool";
  useServers(x.display(), "");
  TempDir dir;
  RecorderSession recorder({NRV_RECORDER_BIN});
  const json displays = displaysOf(recorder);
  ASSERT_EQ(displays.size(), 1u);
  // The area's top-left corner (200, 100) is the video's (0, 0).
  const json area = {{"kind", "area"},
                     {"displayId", displays[0]["id"]},
                     {"rect", {{"x", 200}, {"y", 100}, {"w", 800}, {"h", 600}}}};
  // Started by hand instead of through record(), because the input has to be made while the
  // recording runs.
  ASSERT_EQ(recorder.call(startCommand(dir / "take", area))["ok"], true);
  const json started = recorder.waitEvent("started", 10);
  ASSERT_FALSE(started.is_null());
  const double origin = started["hostStartMs"].get<double>();
  xdotool({"mousemove", "500", "400"}, origin);
  const Span clicked = xdotool({"click", "1"}, origin);
  // Moves closer than 1/60 s to the last one are thinned out.
  xdotool({"mousemove", "300", "300", "mousedown", "1", "sleep", "0.05", "mousemove", "600", "500", "sleep", "0.05",
           "mouseup", "1"},
          origin);
  // Button 5 is the wheel turned down by one notch in X. It has to come out as a scroll line, not
  // as another "down" and "up", which the counts of two below also check.
  xdotool({"click", "5"}, origin);
  xdotool({"type", "--delay", "20", "plain"}, origin);
  const Span saved = xdotool({"key", "ctrl+s"}, origin);
  // The shortcut is the last input; the pause lets it reach the recorder before the stop.
  sleepFor(0.3);
  ASSERT_EQ(recorder.call({{"cmd", "stop"}})["ok"], true);

  std::vector<json> downs, ups, scrolls, keys;
  bool movedDuringDrag = false;
  for (const json& line : eventLines(dir / "take" / "events.jsonl")) {
    const std::string type = line["type"];
    if (type == "down") downs.push_back(line);
    if (type == "up") ups.push_back(line);
    if (type == "scroll") scrolls.push_back(line);
    if (type == "keys") keys.push_back(line);
    // The drag's end at (600, 500) on the screen is (600 - 200, 500 - 100) = (400, 400) in the
    // video. A "move" line there shows that motion is logged while the button is held too.
    movedDuringDrag = movedDuringDrag || (type == "move" && line["x"] == 400 && line["y"] == 400);
  }
  // One press from the click and one from the drag. The counts are asserted because the lines
  // below index into these lists.
  ASSERT_EQ(downs.size(), 2u);
  ASSERT_EQ(ups.size(), 2u);
  // The click at (500, 400) on the screen, then the drag from (300, 300) to
  // (600, 500).
  EXPECT_EQ(downs[0]["x"], 300);
  EXPECT_EQ(downs[0]["y"], 300);
  // xdotool counts the left button as 1, the event log as 0.
  EXPECT_EQ(downs[0]["button"], 0);
  expectWithin(downs[0], clicked);
  EXPECT_EQ(downs[1]["x"], 100);
  EXPECT_EQ(downs[1]["y"], 200);
  EXPECT_TRUE(movedDuringDrag);
  EXPECT_EQ(ups[1]["x"], 400);
  EXPECT_EQ(ups[1]["y"], 400);
  ASSERT_EQ(scrolls.size(), 1u);
  EXPECT_LT(scrolls[0]["dy"].get<double>(), 0);
  // Plain typing leaves no line; Ctrl+S does.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["keys"], (json{"⌃", "S"}));
  expectWithin(keys[0], saved);
  // Pointer and key events share one session clock, so their times can be compared directly.
  EXPECT_LT(downs[0]["t"].get<double>(), keys[0]["t"].get<double>());
}

// The frame of window `id` once the window manager has put its title bar
// above the asked `y`: it places and decorates on its own time. Null when
// that does not happen.
json decoratedFrame(RecorderSession& recorder, uint32_t id, int y) {
  // Up to 100 looks with 0.05 s between them, so at least five seconds before giving up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const json windows = recorder.call({{"cmd", "sources"}, {"thumbnails", false}})["result"]["windows"];
    for (const json& w : windows) {
      // The reported frame is the window's content without the title bar. For an asked y of 100, a
      // frame still at 100 is undecorated and the wait goes on; once the title bar pushes the
      // content down to, say, 120, that frame is returned.
      if (w["id"] == id && w["frame"]["y"] > y) return w["frame"];
    }
    sleepFor(0.05);
  }
  return nullptr;
}

// The recording has to follow the window itself and not a place on the screen: it is partly
// covered at first, then moved clear of the cover, clicked and finally closed.
TEST(X11Recording, AWindowCoveredMovedAndClosed) {
  XServer x(1920, 1080);
  WindowManager wm(x);
  if (x.display().empty() || !wm.running() || ::access("/usr/bin/xdotool", X_OK) != 0) {
    GTEST_SKIP() << "no X server, window manager or xdotool";
  }
  useServers(x.display(), "");
  TempDir dir;
  // The recorder first: a window mapped at once after the window manager
  // announced itself may never be shown.
  RecorderSession recorder({NRV_RECORDER_BIN});
  // Held by pointer so that the test can close this window in the middle of the recording.
  auto recorded = std::make_unique<TestWindow>(
      std::vector<std::string>{"--title", "Recorded", "--size", "320x240", "--at", "100,100", "--color", "E02020"});
  const uint32_t id = recorded->id;
  // The cover spans x 300 to 600 and y 200 to 500, so it overlaps the lower right part of the
  // recorded window, asked for at x 100 to 420 and y 100 to 340.
  TestWindow cover({"--title", "Cover", "--size", "300x300", "--at", "300,200", "--color", "2040E0"});
  ASSERT_NE(id, 0u);
  ASSERT_NE(cover.id, 0u);
  const json first = decoratedFrame(recorder, id, 100);
  ASSERT_FALSE(first.is_null());
  ASSERT_EQ(recorder.call(startCommand(dir / "take", {{"kind", "window"}, {"windowId", id}}))["ok"], true);
  const json started = recorder.waitEvent("started", 10);
  ASSERT_FALSE(started.is_null());
  const double origin = started["hostStartMs"].get<double>();
  sleepFor(1.5);
  const Span move = xdotool({"windowmove", std::to_string(id), "700", "300"}, origin);
  sleepFor(1.0);
  // A click on the moved window lands at its place in the video.
  json moved;
  // The window manager has a say in where the window ends up, so the click is aimed from the
  // reported frame instead of from the asked (700, 300).
  const json windows = recorder.call({{"cmd", "sources"}, {"thumbnails", false}})["result"]["windows"];
  for (const json& w : windows) {
    if (w["id"] == id) moved = w["frame"];
  }
  ASSERT_FALSE(moved.is_null()) << windows.dump();
  // The span of this command is not used, so any origin will do.
  xdotool({"mousemove", std::to_string(moved["x"].get<int>() + 30), std::to_string(moved["y"].get<int>() + 40),
           "click", "1"},
          0);
  sleepFor(0.5);
  // A window that closes ends the recording, which is saved.
  const double closed = hostMs() - origin;
  // No "stop" is sent: the "error" and "stopped" events that follow have to come from the recorder
  // noticing the loss by itself.
  recorded.reset();
  const json error = recorder.waitEvent("error", 10);
  ASSERT_FALSE(error.is_null());
  EXPECT_EQ(error["code"], "source-gone");
  const json stopped = recorder.waitEvent("stopped", 10);
  ASSERT_FALSE(stopped.is_null());
  // The manifest keeps the frame the window had at the start, even though it has moved since.
  EXPECT_EQ(stopped["manifest"]["source"]["frame"], first);
  EXPECT_EQ(stopped["manifest"]["files"]["screen"]["width"], 320);
  EXPECT_EQ(stopped["manifest"]["files"]["screen"]["height"], 240);
  json down;
  for (const json& line : eventLines(dir / "take" / "events.jsonl")) {
    if (line["type"] == "down") down = line;
  }
  ASSERT_FALSE(down.is_null());
  // The offsets match only if the pointer is measured from the window's place at the time of the
  // click. Measured from its starting frame, they would be off by the whole move.
  EXPECT_EQ(down["x"], 30);
  EXPECT_EQ(down["y"], 40);
  // Before and after the move, in session time: the whole window, none of
  // its cover.
  const double before = move.from / 1000 - 0.5;
  // Halfway between the end of the move and the closing, in seconds: with 1600 ms and 3200 ms this
  // is (1600 + 3200) / 2000 = 2.4 s.
  const double after = (move.to + closed) / 2000;
  // Both moments have to be clear of the start and of the move, so that neither picture is taken
  // while something is still changing.
  ASSERT_GT(before, 0.5);
  ASSERT_GT(after, move.to / 1000 + 0.3);
  expectVideoAgrees(dir / "take" / "screen.mp4", stopped["manifest"]["durationMs"].get<double>() / 1000, 30);
  for (double at : {before, after}) {
    SCOPED_TRACE(at);
    const std::string picture = pictureAt(dir / "take" / "screen.mp4", at);
    ASSERT_EQ(picture.size(), 320u * 240 * 3);
    // The window's colour fills the picture from corner to corner, so neither title bar nor border
    // is part of the video.
    expectBoxAt(boxOf(picture, 320, 0xE02020), 0, 0, 320, 240);
    EXPECT_EQ(boxOf(picture, 320, 0x2040E0).pixels, 0);
  }
}

TEST(X11Recording, ExcludedWindowsAreLeftOutOfTheDisplay) {
  XServer x(1280, 720);
  if (x.display().empty()) GTEST_SKIP() << "no X server";
  useServers(x.display(), "");
  TestWindow notes({"--class", "Notes", "--size", "400x300", "--at", "100,100", "--color", "20C040", "--undecorated"});
  // Without _NET_WM_PID: its process is known to the server.
  TestWindow secret({"--class", "Secret", "--size", "300x300", "--at", "300,200", "--color", "2040E0",
                     "--undecorated", "--no-pid"});
  ASSERT_NE(notes.id, 0u);
  ASSERT_NE(secret.id, 0u);
  struct Case {
    const char* key;
    json value;
    bool secretShows;
  };
  // The class, the process, and an empty list as the control: with nothing left out the window has
  // to show, which proves that its colour can be found at all. The braces around a single value
  // make a JSON list of one.
  const Case cases[] = {
      {"excludeBundleIds", {"Secret"}, false},
      {"excludePids", {secret.pid()}, false},
      {"excludeBundleIds", json::array(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    TempDir dir;
    RecorderSession recorder({NRV_RECORDER_BIN});
    json start = startCommand(dir / "take", {{"kind", "display"}, {"displayId", displaysOf(recorder)[0]["id"]}});
    start[c.key] = c.value;
    ASSERT_FALSE(record(recorder, start, 1.5).is_null());
    const std::string picture = pictureAt(dir / "take" / "screen.mp4", 1.0);
    ASSERT_EQ(picture.size(), 1280u * 720 * 3);
    EXPECT_EQ(boxOf(picture, 1280, 0x2040E0).pixels > 0, c.secretShows);
    // The window beneath shows whole where the left-out one lay over it.
    if (!c.secretShows) expectBoxAt(boxOf(picture, 1280, 0x20C040), 100, 100, 400, 300);
  }
}

// A window manager may put each window inside a frame window of its own, so the excluded process
// owns only the inner one. Leaving it out still has to uncover the window beneath.
TEST(X11Recording, ExcludedWindowsInsideWindowManagerFrames) {
  XServer x(1280, 720);
  WindowManager wm(x);
  if (x.display().empty() || !wm.running()) GTEST_SKIP() << "no X server or window manager";
  useServers(x.display(), "");
  TempDir dir;
  RecorderSession recorder({NRV_RECORDER_BIN});
  TestWindow notes({"--class", "Notes", "--size", "400x300", "--at", "100,100", "--color", "20C040"});
  TestWindow secret({"--class", "Secret", "--size", "300x300", "--at", "300,200", "--color", "2040E0"});
  ASSERT_NE(notes.id, 0u);
  ASSERT_NE(secret.id, 0u);
  const json frame = decoratedFrame(recorder, notes.id, 100);
  // Only waited for, so that both windows have settled before the recording starts; the position
  // checked later is that of the other window.
  ASSERT_FALSE(decoratedFrame(recorder, secret.id, 200).is_null());
  ASSERT_FALSE(frame.is_null());
  json start = startCommand(dir / "take", {{"kind", "display"}, {"displayId", displaysOf(recorder)[0]["id"]}});
  start["excludePids"] = {secret.pid()};
  ASSERT_FALSE(record(recorder, start, 1.5).is_null());
  const std::string picture = pictureAt(dir / "take" / "screen.mp4", 1.0);
  ASSERT_EQ(picture.size(), 1280u * 720 * 3);
  EXPECT_EQ(boxOf(picture, 1280, 0x2040E0).pixels, 0);
  expectBoxAt(boxOf(picture, 1280, 0x20C040), frame["x"], frame["y"], 400, 300);
}

TEST(X11Recording, WithoutCompositeTheScreenIsGrabbedAndThatIsSaidOnce) {
  // The server is started with its Composite extension switched off, which takes away the means of
  // reading a window's own picture.
  XServer x(640, 480, {"-extension", "Composite"});
  if (x.display().empty()) GTEST_SKIP() << "no X server";
  useServers(x.display(), "");
  TestWindow window({"--size", "200x100", "--at", "50,60", "--color", "E02020", "--undecorated"});
  ASSERT_NE(window.id, 0u);
  TempDir dir;
  RecorderSession recorder({NRV_RECORDER_BIN});
  const json manifest = record(recorder, startCommand(dir / "take", {{"kind", "window"}, {"windowId", window.id}}), 1);
  ASSERT_FALSE(manifest.is_null());
  const std::string picture = pictureAt(dir / "take" / "screen.mp4", 0.5);
  ASSERT_EQ(picture.size(), 200u * 100 * 3);
  expectBoxAt(boxOf(picture, 200, 0xE02020), 0, 0, 200, 100);
  // The recorder exits once its input closes. Its error output is read only after that exit, so
  // nothing written late is missed.
  recorder.child().closeInput();
  EXPECT_EQ(recorder.child().wait(20), 0);
  const std::string errors = recorder.child().errors();
  const std::string line = "The X server has no Composite: the window is recorded as the screen shows it.\n";
  EXPECT_NE(errors.find(line), std::string::npos) << errors;
  // The first and the last place where the line is found are the same, so it was written exactly
  // once.
  EXPECT_EQ(errors.find(line), errors.rfind(line)) << errors;
}

TEST(X11Recording, AServerThatGoesAwayEndsTheRecordingAndSavesIt) {
  auto x = std::make_unique<XServer>(640, 480);
  if (x->display().empty()) GTEST_SKIP() << "no X server";
  useServers(x->display(), "");
  TempDir dir;
  RecorderSession recorder({NRV_RECORDER_BIN});
  const json displays = displaysOf(recorder);
  ASSERT_EQ(displays.size(), 1u);
  const json start = startCommand(dir / "take", {{"kind", "display"}, {"displayId", displays[0]["id"]}});
  ASSERT_EQ(recorder.call(start)["ok"], true);
  ASSERT_FALSE(recorder.waitEvent("started", 10).is_null());
  sleepFor(1.5);
  // SIGKILL gives the server no chance to shut down in order: the recorder just finds its
  // connection dead.
  ASSERT_EQ(::kill(x->pid(), SIGKILL), 0);

  const json error = recorder.waitEvent("error", 10);
  ASSERT_FALSE(error.is_null());
  EXPECT_EQ(error["code"], "source-gone");
  EXPECT_EQ(error["fatal"], true);
  const json stopped = recorder.waitEvent("stopped", 10);
  ASSERT_FALSE(stopped.is_null());
  recorder.child().closeInput();
  EXPECT_EQ(recorder.child().wait(20), 0) << recorder.child().errors();
  int errors = 0;
  // Replies to commands are among these lines and have no "event"; the empty default keeps them
  // from counting.
  for (const json& line : recorder.lines()) errors += line.value("event", "") == "error";
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(fs::exists(dir / "take" / "manifest.json"));
  const json video =
      ffprobe((dir / "take" / "screen.mp4").string(), "-select_streams v:0 -show_entries stream=duration");
  ASSERT_EQ(video["streams"].size(), 1u);
  // The server was killed 1.5 s after "started" arrived, so more than a second of picture has to
  // have survived in a readable file.
  EXPECT_GT(number(video["streams"][0]["duration"]), 1.0);
  expectVideoAgrees(dir / "take" / "screen.mp4", stopped["manifest"]["durationMs"].get<double>() / 1000, 30);
  x.reset();
}

}  // namespace
}  // namespace nrv::test
