// A private headless GNOME desktop for the Wayland tests: a session bus of
// its own, PipeWire with WirePlumber, and mutter headless on Wayland with one
// virtual monitor, everything in a private runtime folder that is also the
// desktop's HOME. The desktop portal and the permission store are started on
// demand by the bus. Every process is stopped by its id when the object goes
// (the bus's activated services too); nothing of the user's session is used.
//
// use() points this process's environment, which the programs it starts
// inherit, at the desktop. grantScreenCast() stores a remembered grant of the
// virtual monitor in the permission store, the way the desktop's dialog does
// when the user ticks "Remember", and hands its token to the recorder: the
// next screen cast starts without a dialog.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nrv::test {

class WaylandDesktop {
 public:
  // A virtual monitor of `width` x `height`.
  explicit WaylandDesktop(int width = 1280, int height = 720);
  ~WaylandDesktop();
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  // Whether everything came up; when not, why (the test skips).
  bool running() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  // Sets DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, XDG_SESSION_TYPE,
  // XDG_RUNTIME_DIR, XDG_STATE_HOME and HOME for the programs started
  // from now on, and removes DISPLAY and NRV_RECORDER_SCREEN.
  void use() const;

  // Stores a remembered grant and writes its token where the recorder keeps
  // its restore token; false when the permission store did not take it.
  bool grantScreenCast();
  // The recorder's restore-token file in this desktop's state folder.
  std::filesystem::path tokenFile() const;

  // The compositor's process, for tests that make it go away.
  pid_t compositor() const { return mutter_; }

 private:
  std::filesystem::path folder_;
  std::string bus_;
  std::string waylandDisplay_;
  pid_t busPid_ = -1;
  pid_t pipewire_ = -1;
  pid_t wireplumber_ = -1;
  pid_t mutter_ = -1;
  std::string problem_;
};

class RecorderChild;

// A full-screen window of the tests' own Wayland client
// (tests/recorder/helpers/wayland_test_window, started with `args`) on
// $WAYLAND_DISPLAY, for as long as the object lives.
class WaylandTestWindow {
 public:
  explicit WaylandTestWindow(std::vector<std::string> args);
  ~WaylandTestWindow();
  // Whether the window showed its first picture.
  bool shown = false;

 private:
  std::unique_ptr<RecorderChild> child_;
};

}  // namespace nrv::test
