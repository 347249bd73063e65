// The X11 input tap: the translation of key events without a server, and the
// whole log through a private Xvfb server when one can be started.
#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool) would clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "recorder/capture/event_log.h"
#include "recorder/platform/x11/x11_input_tap.h"
#include "recorder/platform/x11/x11_keys.h"
#include "tests/recorder/support/test_servers.h"
#include "tests/test_support.h"

namespace nrv::recorder {
namespace {

using namespace modifiers;
using x11::X11InputTap;

TEST(X11Keys, ModifierMapping) {
  struct Case {
    uint32_t state;
    uint32_t flags;
  };
  const Case cases[] = {
      {0x40, kCommand},                                  // Super (Mod4)
      {0x04, kControl},                                  // Control
      {0x08, kOption},                                   // Alt (Mod1)
      {0x01, kShift},                                    // Shift
      {0x80, 0},                                         // AltGr (Mod5) is ignored
      {0x02 | 0x10, 0},                                  // Caps Lock, Num Lock (Mod2)
      {0x4D | (1u << 8) | (1u << 13), kCommand | kControl | kOption | kShift},  // with a button and group 2
  };
  for (const Case& c : cases) EXPECT_EQ(x11::modifierFlags(c.state), c.flags) << std::hex << c.state;
  EXPECT_EQ(x11::stateGroup(1u << 13), 1u);
}

TEST(X11Keys, ModifierKeysAreNotEvents) {
  for (uint32_t sym : {XKB_KEY_Shift_L, XKB_KEY_Control_R, XKB_KEY_Alt_L, XKB_KEY_Super_L, XKB_KEY_Meta_R,
                       XKB_KEY_ISO_Level3_Shift, XKB_KEY_Caps_Lock, XKB_KEY_Num_Lock, XKB_KEY_Mode_switch}) {
    EXPECT_TRUE(x11::isModifierKeysym(sym)) << sym;
  }
  for (uint32_t sym : {XKB_KEY_a, XKB_KEY_4, XKB_KEY_space, XKB_KEY_Return, XKB_KEY_F1}) {
    EXPECT_FALSE(x11::isModifierKeysym(sym)) << sym;
  }
}

TEST(X11Keys, NamesButtonsAndWheel) {
  EXPECT_EQ(x11::namedKey(XKB_KEY_Return), NamedKey::kReturn);
  EXPECT_EQ(x11::namedKey(XKB_KEY_ISO_Left_Tab), NamedKey::kTab);
  EXPECT_EQ(x11::namedKey(XKB_KEY_Escape), NamedKey::kEscape);
  EXPECT_EQ(x11::namedKey(XKB_KEY_a), NamedKey::kNone);
  EXPECT_EQ(x11::keysymText(XKB_KEY_a), "a");
  EXPECT_EQ(x11::keysymText(XKB_KEY_eacute), "é");
  EXPECT_EQ(x11::keysymText(XKB_KEY_F1), "");
  EXPECT_EQ(x11::pointerButton(1), 0);
  EXPECT_EQ(x11::pointerButton(3), 1);
  EXPECT_EQ(x11::pointerButton(2), 2);
  EXPECT_EQ(x11::pointerButton(8), 3);
  EXPECT_EQ(x11::pointerButton(4), -1);
  double dx = 0;
  double dy = 0;
  EXPECT_TRUE(x11::wheelStep(4, dx, dy));
  EXPECT_GT(dy, 0);
  EXPECT_TRUE(x11::wheelStep(7, dx, dy));
  EXPECT_LT(dx, 0);
  EXPECT_FALSE(x11::wheelStep(1, dx, dy));
}

TEST(X11InputTap, NoTapUnderWayland) {
  const char* old = std::getenv("WAYLAND_DISPLAY");
  std::string saved = old ? old : "";
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  X11InputTap tap;
  EXPECT_FALSE(tap.start(EventRecorder::observedEventTypes(true), [](const InputEvent&) {}));
  if (old) {
    setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("WAYLAND_DISPLAY");
  }
}

TEST(X11InputTap, NoTapWithoutAServer) {
  X11InputTap tap("127.0.0.1:99.0");  // nothing listens there: connections are refused
  EXPECT_FALSE(tap.start(EventRecorder::observedEventTypes(true), [](const InputEvent&) {}));
  EXPECT_EQ(tap.windowBounds(1), std::nullopt);
}

TEST(X11InputTap, RecordsWhatTheServerSees) {
  test::XServer server(640, 480);
  if (server.display().empty()) GTEST_SKIP() << "no Xvfb to run the tap against";
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) GTEST_SKIP() << "running under Wayland";

  test::TempDir dir;
  SessionClock clock;
  clock.start(hostSeconds() - 1);
  X11InputTap tap(server.display());
  std::mutex mutex;
  std::vector<std::function<void()>> queued;
  EventRecorder log(
      tap,
      [&](std::function<void()> task) {
        std::lock_guard lock(mutex);
        queued.push_back(std::move(task));
      },
      clock, Rect{0, 0, 320, 240}, 640, 480, std::nullopt, [](const RecorderError&) {});
  // A server under load may take a moment after it reports ready before it
  // takes connections.
  Display* input = nullptr;
  for (int i = 0; i < 200 && !input; ++i) {
    input = XOpenDisplay(server.display().c_str());
    if (!input) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!input) GTEST_SKIP() << "Xvfb started but takes no connection";
  ASSERT_TRUE(log.start(dir.path()));
  auto press = [&](KeySym sym, bool down) {
    XTestFakeKeyEvent(input, XKeysymToKeycode(input, sym), down ? True : False, CurrentTime);
  };
  XTestFakeMotionEvent(input, -1, 100, 50, CurrentTime);
  XTestFakeButtonEvent(input, 1, True, CurrentTime);
  XTestFakeMotionEvent(input, -1, 400, 300, CurrentTime);  // outside the area
  XTestFakeButtonEvent(input, 1, False, CurrentTime);
  XTestFakeMotionEvent(input, -1, 10, 20, CurrentTime);
  press(XKB_KEY_a, true);  // plain typing
  press(XKB_KEY_a, false);
  press(XKB_KEY_Super_L, true);
  press(XKB_KEY_Shift_L, true);
  press(XKB_KEY_4, true);
  press(XKB_KEY_4, false);
  press(XKB_KEY_Shift_L, false);
  press(XKB_KEY_Super_L, false);
  XTestFakeButtonEvent(input, 5, True, CurrentTime);  // wheel down
  XTestFakeButtonEvent(input, 5, False, CurrentTime);
  XSync(input, False);
  XCloseDisplay(input);

  // Wait for the scroll, the last event, to come through the tap.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<nlohmann::json> lines;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex);
      tasks.swap(queued);
    }
    for (auto& task : tasks) task();
    lines.clear();
    std::istringstream in(test::readFile(dir / EventRecorder::kFileName));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    if (!lines.empty() && lines.back()["type"] == "scroll") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log.setAccepting(false);
  log.stopTap();
  ASSERT_NO_THROW(log.close());

  // Moves within 1/60 s of the last written one are thinned out, so how many
  // of the later ones appear depends on the server's pace; the drag outside
  // the area never does, but the button-up out there is written.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], (nlohmann::json{{"t", lines[0]["t"]}, {"type", "move"}, {"x", 200}, {"y", 100}}));
  std::vector<nlohmann::json> others;
  for (const auto& line : lines) {
    if (line["type"] != "move") others.push_back(line);
    if (line["type"] == "move") {
      EXPECT_EQ(line["x"], line == lines[0] ? 200 : 20);
    }
  }
  ASSERT_EQ(others.size(), 4u);
  EXPECT_EQ(others[0]["type"], "down");
  EXPECT_EQ(others[0]["button"], 0);
  EXPECT_EQ(others[1]["type"], "up");
  EXPECT_EQ(others[1]["x"], 800);
  EXPECT_EQ(others[2]["keys"], (std::vector<std::string>{"⌘", "⇧", "4"}));
  EXPECT_EQ(others[3]["type"], "scroll");
  EXPECT_LT(others[3]["dy"].get<double>(), 0);  // wheel down
  for (const auto& line : lines) {
    EXPECT_GE(line["t"].get<double>(), 0);
    EXPECT_LT(line["t"].get<double>(), 60000);
  }
}

}  // namespace
}  // namespace nrv::recorder
