/*
 * Checks the status words for six permissions, the answers to a request or to opening a settings
 * pane by name, and the search for the system settings window. The tests set the fields of a fake,
 * call one function and compare the JSON. Where nothing may happen, they look at what the fake
 * recorded. The search is tested twice: on plain window lists for its rules, and through
 * FakeScreen for the query it makes and for its failure.
 */
#include "recorder/control/permissions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "recorder/capture/geometry.h"
#include "recorder/capture/recorder_error.h"
#include "tests/recorder/control/fake_platform.h"

namespace nrv::recorder {
namespace {

using testing::FakeProbes;
using testing::FakeScreen;
using testing::FakeSettings;

std::string text(const json::Value& value) { return json::serialize(value).value_or("<not JSON>"); }

TEST(Permissions, SixWordsReadAfreshOnEveryCall) {
  FakeProbes probes;
  probes.camera = CaptureAuthorization::notDetermined;
  probes.microphone = CaptureAuthorization::denied;
  probes.input = InputMonitoringAccess::unknown;
  // "systemAudio" has no field of its own in the fake: it follows the screen's status here and in
  // the second reading below.
  EXPECT_EQ(text(permissions(probes)),
            R"({"accessibility":"unknown","camera":"not-determined","inputMonitoring":"unknown",)"
            R"("microphone":"denied","screen":"unknown","systemAudio":"unknown"})");
  probes.screen = true;
  probes.accessibility = true;
  probes.camera = CaptureAuthorization::authorized;
  probes.input = InputMonitoringAccess::denied;
  // The same probes object now gives new words, so nothing may be kept between calls. The
  // microphone was not changed and stays denied.
  EXPECT_EQ(text(permissions(probes)), R"({"accessibility":"granted","camera":"granted","inputMonitoring":"denied",)"
                                       R"("microphone":"denied","screen":"granted","systemAudio":"granted"})");
}

TEST(Permissions, StatusWordsOfTheSystemValues) {
  // Numbers outside the known values, such as 4, -1 and 9, must read as unknown and never as
  // granted.
  const std::pair<int, const char*> capture[] = {{0, "not-determined"}, {1, "denied"},   {2, "denied"}, {3, "granted"},
                                                 {4, "unknown"},        {-1, "unknown"}, {9, "unknown"}};
  for (auto [value, word] : capture) {
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(authorization(static_cast<CaptureAuthorization>(value)), word) << value;
  }
  // The numbering differs from the one above: 0 means granted here, but not-determined for
  // capture.
  const std::pair<int, const char*> input[] = {{0, "granted"}, {1, "denied"}, {2, "unknown"}, {7, "unknown"}};
  for (auto [value, word] : input) {
    EXPECT_STREQ(inputMonitoringStatus(static_cast<InputMonitoringAccess>(value)), word) << value;
  }
}

TEST(Permissions, UnknownNamesFailBeforeAnythingIsAskedOrOpened) {
  FakeProbes probes;
  FakeSettings settings;
  // Names must match exactly: wrong case, empty, a trailing space and the tail of a pane's anchor
  // are all refused.
  for (const char* name : {"Camera", "", "screen ", "ListenEvent"}) {
    try {
      requestPermission(probes, name);
      ADD_FAILURE() << "request accepted " << name;
    } catch (const RecorderError& error) {
      EXPECT_EQ(error.code(), RecorderErrorCode::invalidCommand);
      EXPECT_EQ(error.message(), "Unknown permission.");
    }
    try {
      openSettings(settings, name);
      ADD_FAILURE() << "openSettings accepted " << name;
    } catch (const RecorderError& error) {
      EXPECT_EQ(error.code(), RecorderErrorCode::invalidCommand);
      EXPECT_EQ(error.message(), "Unknown permission.");
    }
  }
  // Shows that openSettings() checks the name before it calls the opener, as the fake records
  // every attempt.
  EXPECT_TRUE(settings.anchors.empty());
}

TEST(Permissions, RequestAnswersTheWordReadAfterIt) {
  FakeProbes probes;
  EXPECT_EQ(text(requestPermission(probes, "screen")), R"({"permission":"screen","status":"unknown"})");
  // Restricted has no word of its own and is reported as denied.
  probes.microphone = CaptureAuthorization::restricted;
  EXPECT_EQ(text(requestPermission(probes, "microphone")), R"({"permission":"microphone","status":"denied"})");
  probes.input = InputMonitoringAccess::granted;
  EXPECT_EQ(text(requestPermission(probes, "inputMonitoring")),
            R"({"permission":"inputMonitoring","status":"granted"})");
}

TEST(Permissions, EachNameOpensItsPane) {
  const std::pair<const char*, const char*> panes[] = {{"screen", "Privacy_ScreenCapture"},
                                                       {"systemAudio", "Privacy_ScreenCapture"},
                                                       {"camera", "Privacy_Camera"},
                                                       {"microphone", "Privacy_Microphone"},
                                                       {"inputMonitoring", "Privacy_ListenEvent"},
                                                       {"accessibility", "Privacy_Accessibility"}};
  FakeSettings settings;
  for (auto [name, anchor] : panes) {
    // Emptied for each name, so that the comparison with a single anchor proves that one call
    // opens exactly one pane. Screen and system audio share theirs.
    settings.anchors.clear();
    EXPECT_EQ(text(openSettings(settings, name)), R"({"opened":true})") << name;
    EXPECT_EQ(settings.anchors, std::vector<std::string>{anchor}) << name;
  }
  // An opener that fails is answered with false, not with an error.
  settings.opens = false;
  EXPECT_EQ(text(openSettings(settings, "camera")), R"({"opened":false})");
}

// Sets only what the search looks at; the layer keeps its default and the bundle id stays empty
// unless a test fills it in.
WindowInfo settingsAt(Rect frame, const char* app = "System Settings") {
  WindowInfo window;
  window.app = app;
  window.frame = frame;
  window.onScreen = true;
  return window;
}

TEST(Permissions, LargestSettingsWindow) {
  // Every ordered comparison with NaN is false, so a test like "width <= 0" alone would let such a
  // frame through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // At 900 x 900 these windows are larger than the valid one of 30 x 40 listed beside them, so
  // failing to skip one would change the result.
  WindowInfo layered = settingsAt({0, 0, 900, 900});
  layered.layer = 3;
  WindowInfo hidden = settingsAt({0, 0, 900, 900});
  hidden.onScreen = false;
  WindowInfo other = settingsAt({0, 0, 900, 900}, "Terminal");
  // Desktop settings programs by their class, whatever their process name.
  const auto ofClass = [](Rect frame, const char* bundleId) {
    // The process name matches no settings program, which leaves the bundle id as the only way to
    // be found.
    WindowInfo window = settingsAt(frame, "python3");
    window.bundleId = bundleId;
    return window;
  };
  struct Case {
    const char* what;
    std::vector<WindowInfo> windows;
    std::optional<Rect> expected;
  };
  // The area decides: 300 x 200 and 200 x 300 are both 60000, so the first stays, while 301 x 200
  // = 60200 replaces it. Two negative sides of -400 multiply to a positive 160000, so each side
  // has to be checked on its own.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"equal areas: the first listed",
       {settingsAt({1, 2, 300, 200}), settingsAt({5, 6, 200, 300})},
       Rect{1, 2, 300, 200}},
      {"strictly larger replaces", {settingsAt({1, 2, 300, 200}), settingsAt({5, 6, 301, 200})}, Rect{5, 6, 301, 200}},
      {"System Preferences counts",
       {settingsAt({0, 0, 10, 10}), settingsAt({-50, 7, 40, 40}, "System Preferences")},
       Rect{-50, 7, 40, 40}},
      {"other layer, off screen, other owner", {layered, hidden, other}, std::nullopt},
      {"zero or negative size",
       {settingsAt({0, 0, 0, 500}), settingsAt({0, 0, 500, 0}), settingsAt({0, 0, -400, -400})},
       std::nullopt},
      {"not finite",
       {settingsAt({nan, 0, 500, 500}), settingsAt({0, 0, inf, 500}), settingsAt({0, 0, 100, 100})},
       Rect{0, 0, 100, 100}},
      {"not clipped to a display", {settingsAt({-3000, -2000, 9000, 8000})}, Rect{-3000, -2000, 9000, 8000}},
      {"desktop settings programs by class, without case",
       {ofClass({0, 0, 10, 10}, "Gnome-control-center"), ofClass({1, 1, 20, 20}, "systemsettings"),
        ofClass({2, 2, 30, 30}, "Xfce4-settings-manager"), ofClass({3, 3, 40, 40}, "Cinnamon-settings.py"),
        ofClass({4, 4, 50, 50}, "Mate-control-center"), ofClass({0, 0, 900, 900}, "Gnome-terminal")},
       Rect{4, 4, 50, 50}},
      {"a settings window among others", {other, settingsAt({10, 20, 30, 40}), layered}, Rect{10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    const std::optional<Rect> got = largestSettingsWindow(c.windows);
    // Has to stop the test on a mismatch, since both values are dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(text(rectJSON(*got)), text(rectJSON(*c.expected))) << c.what;
  }
}

TEST(Permissions, SettingsWindowReadsTheOnScreenList) {
  FakeScreen screen;
  screen.windowList = {settingsAt({10, 20, 640, 480})};
  EXPECT_EQ(text(settingsWindow(screen)), R"({"h":480,"w":640,"x":10,"y":20})");
  // Unlike sources(), this asks for on-screen windows only.
  EXPECT_EQ(screen.askedOffScreenToo, false);
  screen.windowList[0].app = "Files";
  EXPECT_TRUE(settingsWindow(screen).isNull());
  // A failed query gives the same null as finding no window; the PlatformError does not reach the
  // caller.
  screen.contentFails = true;
  EXPECT_TRUE(settingsWindow(screen).isNull());
}

}  // namespace
}  // namespace nrv::recorder
