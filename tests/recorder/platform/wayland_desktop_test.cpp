// The recorder on a private headless GNOME desktop (Wayland), short of
// recording: what it lists, what it says about permissions, what it refuses,
// and a stale restore token that brings the desktop's dialog back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "recorder/capture/recorder_error.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/portal/portal_screen.h"
#include "recorder/platform/portal/wayland_outputs.h"

#include "tests/recorder/support/recorder_child.h"
#include "tests/recorder/support/wayland_desktop.h"
#include "tests/test_support.h"

namespace nrv::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using recorder::PlatformError;
using recorder::PlatformErrorKind;

json startCommand(const fs::path& folder, json source) {
  return {{"cmd", "start"}, {"folder", folder.string()}, {"source", std::move(source)}};
}

TEST(WaylandDesktop, SourcesPermissionsAndWhatIsRefused) {
  WaylandDesktop desktop;
  if (!desktop.running()) GTEST_SKIP() << desktop.problem();
  desktop.use();
  RecorderSession recorder({NRV_RECORDER_BIN});

  const json sources = recorder.call({{"cmd", "sources"}, {"thumbnails", true}})["result"];
  ASSERT_EQ(sources["displays"].size(), 1u) << sources.dump();
  const json& display = sources["displays"][0];
  EXPECT_EQ(display["id"], recorder::portal::outputId("Meta-0"));
  EXPECT_EQ(display["name"], "Main display");
  EXPECT_EQ(display["width"], 1280);
  EXPECT_EQ(display["height"], 720);
  EXPECT_EQ(display["scale"], 1);
  EXPECT_EQ(display["frame"], (json{{"x", 0}, {"y", 0}, {"w", 1280}, {"h", 720}}));
  EXPECT_EQ(sources["windows"], json::array());

  // No token yet: the portal is there, the grant is not.
  json words = recorder.call({{"cmd", "permissions"}})["result"];
  EXPECT_EQ(words["screen"], "unknown");
  EXPECT_EQ(words["systemAudio"], "unknown");
  EXPECT_EQ(words["inputMonitoring"], "denied");
  TempDir dir;
  json refused = recorder.call(startCommand(dir / "a", {{"kind", "display"}, {"displayId", display["id"]}}));
  EXPECT_EQ(refused["error"]["code"], "permission-denied") << refused.dump();
  // "request" brings the desktop's dialog up in the background and answers
  // at once with what holds now.
  const json request = recorder.call({{"cmd", "request"}, {"permission", "screen"}});
  EXPECT_EQ(request["result"], (json{{"permission", "screen"}, {"status", "unknown"}})) << request.dump();

  ASSERT_TRUE(desktop.grantScreenCast());
  words = recorder.call({{"cmd", "permissions"}})["result"];
  EXPECT_EQ(words["screen"], "granted");
  EXPECT_EQ(words["systemAudio"], "granted");

  // Windows cannot be recorded; applications cannot be left out.
  refused = recorder.call(startCommand(dir / "b", {{"kind", "window"}, {"windowId", 7}}));
  EXPECT_EQ(refused["error"]["code"], "source-gone") << refused.dump();
  EXPECT_EQ(refused["error"]["message"], "That window is no longer available.");
  for (const json& exclusion : {json{{"excludeBundleIds", {"org.example.Chat"}}}, json{{"excludePids", {1}}}}) {
    json start = startCommand(dir / "c", {{"kind", "display"}, {"displayId", display["id"]}});
    start.update(exclusion);
    refused = recorder.call(start);
    EXPECT_EQ(refused["error"]["code"], "invalid-command") << refused.dump();
    EXPECT_EQ(refused["error"]["message"],
              "Leaving applications out of the recording is not available on this desktop.");
    EXPECT_FALSE(fs::exists(dir / "c" / "screen.mp4"));
  }
}

TEST(WaylandDesktop, WithoutAPortalScreenAccessIsDenied) {
  TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  ::setenv("NRV_RECORDER_SCREEN", "portal", 1);
  ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  RecorderSession recorder({NRV_RECORDER_BIN});
  const json words = recorder.call({{"cmd", "permissions"}})["result"];
  EXPECT_EQ(words["screen"], "denied");
  EXPECT_EQ(words["inputMonitoring"], "denied");
  EXPECT_EQ(words["accessibility"], "unknown");
}

// A token the desktop no longer knows: the start shows the dialog and waits
// for the user; the user's cancel (here our stand-in) is the screen-access
// failure.
TEST(WaylandDesktop, AStaleTokenWaitsForTheDialogAndItsCancel) {
  WaylandDesktop desktop;
  if (!desktop.running()) GTEST_SKIP() << desktop.problem();
  desktop.use();
  fs::create_directories(desktop.tokenFile().parent_path());
  writeFile(desktop.tokenFile(), "0b7e2a58-1111-4222-8333-444455556666\n");

  std::atomic<double> waited{0};
  recorder::portal::PortalScreenSettings settings;
  settings.tokens = recorder::portal::RestoreTokenStore(desktop.tokenFile());
  settings.answerWait = [&](double seconds) {
    waited = seconds;
    return seconds >= 1.5;
  };
  recorder::portal::PortalScreen screen(settings);
  ASSERT_TRUE(screen.accessGranted());
  const std::vector<recorder::DisplayInfo> displays = screen.displays();
  ASSERT_EQ(displays.size(), 1u);
  recorder::ScreenFilter filter;
  filter.displayId = displays[0].id;
  filter.excludedPids = {static_cast<int32_t>(::getpid())};
  recorder::ScreenStreamSettings streamSettings;
  streamSettings.width = 1280;
  streamSettings.height = 720;
  std::unique_ptr<recorder::ScreenStream> stream = screen.openStream(filter, streamSettings, {});
  try {
    stream->start();
    FAIL() << "the start went through without the user";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.kind(), PlatformErrorKind::screenNotAuthorized) << error.what();
    const recorder::RecorderError mapped = recorder::mappedError(error);
    EXPECT_EQ(mapped.code(), recorder::RecorderErrorCode::permissionDenied);
    EXPECT_EQ(mapped.message(), "Allow screen recording in System Settings.");
  }
  EXPECT_GE(waited.load(), 1.5);
  // The spent token is gone: the next "permissions" says "unknown".
  EXPECT_FALSE(fs::exists(desktop.tokenFile()));
}

}  // namespace
}  // namespace nrv::test
