/*
 * Feeds hand-made input events through a synthetic tap into an EventRecorder and checks the JSON
 * lines that end up in its log file. The fixture starts its clock at kOrigin and the helpers stamp
 * events relative to it, so expected times are plain session milliseconds. Recorders made by the
 * fixture run queued work at once, which lets a test read the file straight after feeding the tap.
 * A recorder must be started with a folder before it is fed.
 */
#include "recorder/capture/event_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "recorder/platform/synthetic/synthetic_input_tap.h"
#include "tests/json_lines.h"
#include "tests/test_support.h"

namespace nrv::recorder {
namespace {

using nlohmann::json;
using T = InputEventType;

constexpr double kOrigin = 100.0;  // host seconds at which the session starts

// A 1280 x 720 screen video of the area (100, 50, 640, 360) in display points.
constexpr Rect kArea{100, 50, 640, 360};

// Session seconds come back out as milliseconds: 0.5 becomes host time 100.5, and with the clock
// started at 100 the log shows t = 500.
InputEvent at(T type, double sessionSeconds, double x, double y) {
  InputEvent e;
  e.type = type;
  e.hostTime = kOrigin + sessionSeconds;
  e.location = {x, y};
  return e;
}

InputEvent key(uint32_t flags, NamedKey named, std::string text, double x = 200, double y = 100) {
  InputEvent e = at(T::kKeyDown, 1.0, x, y);
  e.modifiers = flags;
  e.key = named;
  e.text = std::move(text);
  return e;
}

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.start(kOrigin); }

  // Records on the calling thread, as if the samples queue ran each task at once.
  std::unique_ptr<EventRecorder> make(std::optional<uint32_t> window = std::nullopt) {
    return std::make_unique<EventRecorder>(
        tap, [](std::function<void()> task) { task(); }, clock, kArea, 1280, 720, window,
        [this](const RecorderError& e) { failures.push_back(e.what()); });
  }

  // Reads the file afresh on each call, often while the recorder is still open, so a recorded line
  // has to reach the file without waiting for close().
  std::vector<json> lines() { return test::jsonLines(test::readFile(dir / EventRecorder::kFileName)); }

  test::TempDir dir;
  SyntheticInputTap tap;
  SessionClock clock;
  std::vector<std::string> failures;
};

// The video is twice the size of the area, so (420 - 100) * 2 = 640 and (230 - 50) * 2 = 360.
// Presses outside the area are dropped, but releases are kept even there and may have negative
// coordinates: (90 - 100) * 2 = -20.
TEST_F(EventLogTest, ClicksScrollsAndUpsOutsideTheArea) {
  auto log = make();
  ASSERT_TRUE(log->start(dir.path()));
  InputEvent down = at(T::kLeftMouseDown, 0.5, 100, 50);  // the area's top-left corner
  InputEvent up = at(T::kRightMouseUp, 0.75, 420, 230);   // its centre
  up.button = 1;
  InputEvent outsideDown = at(T::kOtherMouseDown, 1.0, 90, 50);
  outsideDown.button = 2;
  InputEvent outsideUp = at(T::kOtherMouseUp, 1.25, 90, 50);
  outsideUp.button = 2;
  InputEvent rightEdge = at(T::kLeftMouseDown, 1.5, 740, 60);  // right edge lies outside
  InputEvent scroll = at(T::kScrollWheel, 2.0, 420, 50);
  scroll.scrollDx = -10;
  scroll.scrollDy = 20;
  for (const InputEvent& e : {down, up, outsideDown, outsideUp, rightEdge, scroll}) EXPECT_TRUE(tap.feed(e));
  ASSERT_NO_THROW(log->close());

  std::vector<json> expected = {
      {{"t", 500.0}, {"type", "down"}, {"x", 0.0}, {"y", 0.0}, {"button", 0}},
      {{"t", 750.0}, {"type", "up"}, {"x", 640.0}, {"y", 360.0}, {"button", 1}},
      {{"t", 1250.0}, {"type", "up"}, {"x", -20.0}, {"y", 0.0}, {"button", 2}},
      {{"t", 2000.0}, {"type", "scroll"}, {"x", 640.0}, {"y", 0.0}, {"dx", -10.0}, {"dy", 20.0}},
  };
  EXPECT_EQ(lines(), expected);
  std::string raw = test::readFile(dir / EventRecorder::kFileName);
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_TRUE(failures.empty());
}

TEST_F(EventLogTest, VideoRectPlacesTheAreaInsideTheVideo) {
  auto log = make();
  ASSERT_TRUE(log->start(dir.path()));
  // The pointer is at half the area's width and height, so it lands at 160 + 0.5 * 960 = 640 and 0
  // + 0.5 * 540 = 270.
  log->setVideoRect(Rect{160, 0, 960, 540});
  tap.feed(at(T::kLeftMouseDown, 0.5, 420, 230));
  EXPECT_EQ(lines().at(0)["x"], 640.0);
  EXPECT_EQ(lines().at(0)["y"], 270.0);
}

TEST_F(EventLogTest, MovesAreThinnedToOneEverySixtiethOfASecond) {
  auto log = make();
  ASSERT_TRUE(log->start(dir.path()));
  // Samples are 5 ms apart and the gap must reach about 16.7 ms: number 3 comes after 15 ms and is
  // dropped, number 4 after 20 ms and is kept. With a separate limit for drags, number 1 would add
  // a line.
  for (int i = 0; i < 9; ++i) tap.feed(at(i % 2 ? T::kLeftMouseDragged : T::kMouseMoved, 1.0 + 0.005 * i, 200, 100));
  std::vector<json> got = lines();
  ASSERT_EQ(got.size(), 3u);  // moves 0, 4 and 8: drags count as moves
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["type"], "move");
    EXPECT_NEAR(got[i]["t"].get<double>(), 1000.0 + 20.0 * i, 1e-6);
  }
}

TEST_F(EventLogTest, KeystrokesOnlyWhileCommandOrControlIsHeld) {
  using namespace modifiers;
  struct Case {
    const char* name;
    InputEvent event;
    std::vector<std::string> keys;  // empty: no line
  };
  // Modifiers come out in the fixed order command, control, option, shift, ahead of the key. A
  // named key shows its name instead of its text.
  const Case cases[] = {
      {"command shift 4", key(kCommand | kShift, NamedKey::kNone, "4"), {"⌘", "⇧", "4"}},
      {"control option space", key(kControl | kOption, NamedKey::kSpace, " "), {"⌃", "⌥", "Space"}},
      {"all four, return", key(kShift | kOption | kControl | kCommand, NamedKey::kReturn, "\r"),
       {"⌘", "⌃", "⌥", "⇧", "↩"}},
      {"command letter is upper-cased", key(kCommand, NamedKey::kNone, "a"), {"⌘", "A"}},
      {"beyond ASCII", key(kControl, NamedKey::kNone, "é"), {"⌃", "É"}},
      {"named keys", key(kCommand, NamedKey::kUp, ""), {"⌘", "↑"}},
      {"plain letter", key(0, NamedKey::kNone, "a"), {}},
      {"shifted letter", key(kShift, NamedKey::kNone, "a"), {}},
      {"option alone types text", key(kOption, NamedKey::kNone, "a"), {}},
      {"option shift", key(kOption | kShift, NamedKey::kSpace, " "), {}},
      {"no text", key(kCommand, NamedKey::kNone, ""), {}},
      {"control character", key(kControl, NamedKey::kNone, "\x7f"), {}},
      {"format character", key(kControl, NamedKey::kNone, "\u200b"), {}},
      {"pointer outside the area", key(kCommand, NamedKey::kNone, "c", 50, 50), {}},
  };
  auto log = make();
  ASSERT_TRUE(log->start(dir.path()));
  std::vector<json> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tap.feed(c.event);
    if (!c.keys.empty()) expected.push_back({{"t", 1000.0}, {"type", "keys"}, {"keys", c.keys}});
    EXPECT_EQ(lines(), expected);
  }
}

// A named key needs no text. Text is upper-cased only where one letter gives one letter, must be
// valid UTF-8, and is cut to eight characters, so ten letters lose the last two.
TEST_F(EventLogTest, KeyNames) {
  EXPECT_EQ(keyName(NamedKey::kEscape, "\x1b"), "Esc");
  EXPECT_EQ(keyName(NamedKey::kBackspace, ""), "⌫");
  EXPECT_EQ(keyName(NamedKey::kNone, "ß"), "ß");  // no single upper-case letter
  EXPECT_EQ(keyName(NamedKey::kNone, "\xff"), std::nullopt);  // not UTF-8
  EXPECT_EQ(keyName(NamedKey::kNone, "abcdefghij"), "ABCDEFGH");
}

TEST_F(EventLogTest, WithoutKeyListeningNoKeyIsObserved) {
  SyntheticInputTap noKeys(true, false);
  EventRecorder log(
      noKeys, [](std::function<void()> task) { task(); }, clock, kArea, 1280, 720, std::nullopt,
      [](const RecorderError&) {});
  ASSERT_TRUE(log.start(dir.path()));
  EXPECT_EQ(noKeys.observedTypes(), EventRecorder::observedEventTypes(false));
  EXPECT_EQ(EventRecorder::observedEventTypes(true).back(), T::kKeyDown);
  EXPECT_FALSE(noKeys.feed(key(modifiers::kCommand, NamedKey::kNone, "c")));
  EXPECT_TRUE(noKeys.feed(at(T::kLeftMouseDown, 1.0, 200, 100)));
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(EventLogTest, NoTapMeansNoLogAndNoFile) {
  SyntheticInputTap refused(false);
  EventRecorder log(
      refused, [](std::function<void()> task) { task(); }, clock, kArea, 1280, 720, std::nullopt,
      [](const RecorderError&) {});
  // A refused tap is a plain false result, not an exception, and must leave no empty log behind.
  // Closing a recorder that did not start has to stay harmless.
  EXPECT_FALSE(log.start(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / EventRecorder::kFileName));
  EXPECT_NO_THROW(log.close());
}

TEST_F(EventLogTest, AnExistingFileIsNeverOverwritten) {
  test::writeFile(dir / EventRecorder::kFileName, "theirs\n");
  auto log = make();
  // Unlike a refused tap, a file that is already there throws. The tap must not be left running,
  // or it would deliver events to a recorder without a log.
  EXPECT_THROW(log->start(dir.path()), PlatformError);
  EXPECT_FALSE(tap.running());
  EXPECT_EQ(test::readFile(dir / EventRecorder::kFileName), "theirs\n");
}

TEST_F(EventLogTest, EventsOutsideTheSessionTimelineAreDropped) {
  SessionClock notStarted;
  EventRecorder early(
      tap, [](std::function<void()> task) { task(); }, notStarted, kArea, 1280, 720, std::nullopt,
      [](const RecorderError&) {});
  ASSERT_TRUE(early.start(dir.path()));
  tap.feed(at(T::kLeftMouseDown, 1.0, 200, 100));
  EXPECT_TRUE(lines().empty());
  notStarted.start(kOrigin);
  // The pause takes host seconds 102 to 103 out of the timeline. An event is judged by its own
  // stamp, not by its arrival, so 102.9 is dropped even after the resume, and 103.5 is logged at
  // 3.5 - 1 = 2.5 s.
  notStarted.pause(kOrigin + 2);
  tap.feed(at(T::kLeftMouseDown, 2.5, 200, 100));
  notStarted.resume(kOrigin + 3);
  tap.feed(at(T::kLeftMouseDown, 2.9, 200, 100));  // late, from inside the pause
  tap.feed(at(T::kLeftMouseDown, 3.5, 200, 100));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0]["t"], 2500.0);
}

TEST_F(EventLogTest, StopDropsLaterEvents) {
  auto log = make();
  ASSERT_TRUE(log->start(dir.path()));
  tap.feed(at(T::kLeftMouseDown, 1.0, 200, 100));
  // The tap is still running here, so this flag alone drops the release. After close(), a direct
  // record() must be ignored too.
  log->setAccepting(false);
  tap.feed(at(T::kLeftMouseUp, 1.1, 200, 100));
  log->stopTap();
  EXPECT_FALSE(tap.running());
  ASSERT_NO_THROW(log->close());
  log->record(at(T::kLeftMouseDown, 1.2, 200, 100));
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(EventLogTest, ARecordedWindowIsFollowedEveryFifthOfASecond) {
  constexpr uint32_t kWindow = 42;
  tap.setWindowBounds(kWindow, Rect{0, 0, 640, 360});
  auto log = make(kWindow);
  ASSERT_TRUE(log->start(dir.path()));
  tap.feed(at(T::kLeftMouseDown, 1.0, 10, 10));  // first event: bounds read
  tap.setWindowBounds(kWindow, Rect{100, 0, 640, 360});
  tap.feed(at(T::kLeftMouseDown, 1.1, 110, 10));   // within 0.2 s: old bounds still
  tap.feed(at(T::kLeftMouseDown, 1.25, 110, 10));  // past 0.2 s: new bounds
  tap.setWindowBounds(kWindow, std::nullopt);       // window gone: bounds kept
  tap.feed(at(T::kLeftMouseDown, 1.5, 110, 10));
  std::vector<json> got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["x"], 20.0);
  EXPECT_EQ(got[1]["x"], 220.0);
  EXPECT_EQ(got[2]["x"], 20.0);
  EXPECT_EQ(got[3]["x"], 20.0);
  EXPECT_EQ(tap.windowQueries(), 3);
  EXPECT_EQ(log->frame().x, 100.0);
}

// An area without size gives nothing to scale by. Even a release, which is otherwise logged
// outside the area, is left out, and this is not reported as a failure.
TEST_F(EventLogTest, AnAreaWithoutSizeWritesNoPositions) {
  auto log = std::make_unique<EventRecorder>(
      tap, [](std::function<void()> task) { task(); }, clock, Rect{100, 50, 0, 0}, 1280, 720, std::nullopt,
      [this](const RecorderError& e) { failures.push_back(e.what()); });
  ASSERT_TRUE(log->start(dir.path()));
  tap.feed(at(T::kLeftMouseUp, 1.0, 100, 50));
  tap.feed(key(modifiers::kCommand, NamedKey::kNone, "c", 100, 50));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(failures.empty());
}

TEST_F(EventLogTest, TheTapHandsEventsToTheQueue) {
  // Declared before the recorder because the queue function holds a reference to it. The tap only
  // hands over a task; no line appears until the test runs it.
  std::vector<std::function<void()>> queued;
  EventRecorder log(
      tap, [&](std::function<void()> task) { queued.push_back(std::move(task)); }, clock, kArea, 1280, 720,
      std::nullopt, [](const RecorderError&) {});
  ASSERT_TRUE(log.start(dir.path()));
  tap.feed(at(T::kLeftMouseDown, 1.0, 200, 100));
  EXPECT_TRUE(lines().empty());
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace nrv::recorder
