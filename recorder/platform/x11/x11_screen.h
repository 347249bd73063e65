// The screen on X11: displays are the RandR monitors, windows the EWMH client
// list of the window manager (the server's mapped top-level windows when none
// runs), window pictures come through Composite.
//
// Coordinates are the root window's: a window's frame is its client area
// without the window manager's decorations, the rectangle the screen
// recording uses. Every call works on one connection, made again when the
// server went away; calls are serialised. Without a server every listing is
// empty and access is not granted.
#pragma once

#include <mutex>
#include <string>

#include "recorder/platform/permission_probes.h"
#include "recorder/platform/screen_capture.h"
#include "recorder/platform/system_audio.h"

namespace nrv::recorder::x11 {

class Connection;

class X11Screen final : public ScreenCapture {
 public:
  // `display` names the X server; empty means $DISPLAY. `systemAudio`
  // records the system's sound for streams that capture audio; without one
  // such a stream cannot be opened.
  explicit X11Screen(std::string display = {}, std::shared_ptr<SystemAudio> systemAudio = nullptr);
  ~X11Screen() override;
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  // The server takes our connection and lets us grab the root window.
  bool accessGranted() override;
  // The active RandR monitors in the server's order; the primary one is the
  // main display (the first when none is primary). Without RandR 1.5, the
  // whole screen as one display.
  std::vector<DisplayInfo> displays() override;
  ShareableContent content(bool offScreenToo) override;
  // The window's own picture through Composite, opaque unless the window
  // has an alpha channel; null for a window that is not mapped.
  std::shared_ptr<const PixelBuffer> windowImage(uint32_t windowId) override;
  // A stream over a connection of its own (x11_screen_stream.h): a display
  // or an area of one from the root window, a window through Composite.
  // Throws PlatformError for a display or window that is gone, a server that
  // cannot be reached, or audio asked without a system sound.
  std::unique_ptr<ScreenStream> openStream(const ScreenFilter& filter, const ScreenStreamSettings& settings,
                                           ScreenSinks sinks) override;

 private:
  // The live connection, made again when the last one broke; null without a
  // server. Called with mutex_ held.
  Connection* connection();

  std::string display_;
  std::shared_ptr<SystemAudio> systemAudio_;
  std::mutex mutex_;
  std::unique_ptr<Connection> x_;
  bool compositeReady_ = false;
};

// What X11 gates, read afresh on each call over a connection of its own
// (design.md, "Permission words on Linux").
class X11Access {
 public:
  explicit X11Access(std::string display = {});
  // The server takes our connection and lets us grab the root window.
  bool screenCapture();
  // Granted with RECORD; denied without it or under Wayland; unknown
  // without a display.
  InputMonitoringAccess inputMonitoring();
  // Granted with XTEST, else unknown.
  bool accessibilityTrusted();

 private:
  std::string display_;
};

}  // namespace nrv::recorder::x11
