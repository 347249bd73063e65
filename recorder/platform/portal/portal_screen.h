// The screen on a Wayland desktop: displays from wl_output and xdg_output,
// recording through the desktop portal's ScreenCast and a PipeWire stream.
//
// What Wayland does not give a program: a list of other programs' windows
// (none is listed, so a window cannot be recorded and no thumbnail exists),
// leaving applications out of the picture (such a stream is refused), and
// listening to input (NoInputTap).
//
// Access: the portal keeps the user's consent as a restore token, which we
// store (restore_token.h); screen capture counts as granted while a token is
// stored and the portal can take it (ScreenCast version 4 or later).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "recorder/platform/input_tap.h"
#include "recorder/platform/permission_probes.h"
#include "recorder/platform/portal/restore_token.h"
#include "recorder/platform/portal/screencast_portal.h"
#include "recorder/platform/screen_capture.h"
#include "recorder/platform/system_audio.h"

namespace nrv::recorder::portal {

struct PortalScreenSettings {
  std::string waylandDisplay;  // empty: $WAYLAND_DISPLAY
  RestoreTokenStore tokens;
  // Stands in for the user while the desktop's dialog waits (tests); none
  // waits for the user's answer.
  AnswerWait answerWait;
};

class PortalScreen final : public ScreenCapture {
 public:
  explicit PortalScreen(PortalScreenSettings settings = {}, std::shared_ptr<SystemAudio> systemAudio = nullptr);

  // A token is stored and the portal can use it.
  bool accessGranted() override;
  // The outputs in the compositor's order; the first is the main display.
  std::vector<DisplayInfo> displays() override;
  // The displays; never a window.
  ShareableContent content(bool offScreenToo) override;
  std::shared_ptr<const PixelBuffer> windowImage(uint32_t windowId) override;
  // A display or an area of one. Throws PlatformError: exclusionRefused
  // when applications other than ours are to be left out, displayGone
  // for a display that is not there, screenStreamFailed for a window.
  // The stream's start() holds the portal's conversation: it waits while
  // the desktop's dialog is up, and throws screenNotAuthorized when the user
  // cancels it.
  std::unique_ptr<ScreenStream> openStream(const ScreenFilter& filter, const ScreenStreamSettings& settings,
                                           ScreenSinks sinks) override;

 private:
  PortalScreenSettings settings_;
  std::shared_ptr<SystemAudio> systemAudio_;
};

// What a Wayland desktop gates: the screen through the portal's grant, no
// input listening, no acting on other programs' windows.
class PortalAccess {
 public:
  explicit PortalAccess(RestoreTokenStore tokens = {});
  // Granted with a stored token and a portal of version 4 or later; unknown
  // without a token; denied without a portal on the session bus.
  ScreenCaptureAccess screenCapture();
  // Brings up the desktop's dialog in the background (a screen cast started
  // and closed again) and returns at once; when the user shares, the token
  // is stored. Nothing happens while access is granted or a dialog is up.
  void requestScreenCapture();

 private:
  RestoreTokenStore tokens_;
  std::shared_ptr<std::atomic<bool>> asking_ = std::make_shared<std::atomic<bool>>(false);
};

// The input tap of a desktop that lets no program listen to input: it never
// starts.
class NoInputTap final : public InputTap {
 public:
  bool canListenKeys() override { return false; }
  bool start(const std::vector<InputEventType>&, Sink) override { return false; }
  void stop() override {}
  std::optional<Rect> windowBounds(uint32_t) override { return std::nullopt; }
};

}  // namespace nrv::recorder::portal
