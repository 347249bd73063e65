// The platform boundary for the screen: the displays and windows there are,
// pictures of single windows, and the stream that records a display, an area
// of one, or a single window, with the system's sound when asked.
//
// Backends: x11/ (xcb, MIT-SHM, Composite, PulseAudio for the system sound)
// and synthetic/ for tests. Everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/platform/rect.h"
#include "recorder/platform/sample.h"

namespace nrv::recorder {

// The layer of windows that show the desktop's icons.
inline constexpr int kDesktopIconLayer = 18;

struct DisplayInfo {
  uint32_t id = 0;
  Rect bounds;  // in global points
  // The pixel size of the display's current mode.
  int pixelWidth = 0;
  int pixelHeight = 0;
  bool isMain = false;
};

struct WindowInfo {
  uint32_t id = 0;
  std::string title;  // empty when the window has none
  // The owning application; nothing when the window has no known owner.
  std::optional<int32_t> pid;
  std::string app;       // the application's name
  std::string bundleId;  // the application's identifier (on X11 the class of WM_CLASS)
  Rect frame;            // in global points, without decorations
  bool onScreen = false;
  int layer = 0;  // 0: a normal window; kDesktopIconLayer: the desktop's icons
  // The owner is an ordinary application the user switches to (not a
  // background or accessory program).
  bool regularApp = false;
};

// What may be recorded now, in the platform's own order (windows front to
// back).
struct ShareableContent {
  std::vector<DisplayInfo> displays;
  std::vector<WindowInfo> windows;
};

// What a screen stream records.
struct ScreenFilter {
  enum class Kind { display, window };
  Kind kind = Kind::display;
  uint32_t displayId = 0;  // Kind::display
  uint32_t windowId = 0;   // Kind::window: that window alone, wherever it is
  // Kind::display: applications whose windows are left out of the picture,
  // by process id and by identifier, also windows they open later.
  std::vector<int32_t> excludedPids;
  std::vector<std::string> excludedBundleIds;
  // Kind::display: further windows left out of the picture (the desktop's
  // icons when the user hides them).
  std::vector<uint32_t> exceptingWindows;
};

struct ScreenStreamSettings {
  int width = 0;  // the output size in pixels; the picture is scaled to fit
  int height = 0;
  int fps = 30;  // at most this many frames a second
  // Kind::display only: the recorded area in the display's points, from its
  // top-left corner; nothing records the whole display.
  std::optional<Rect> sourceRect;
  bool capturesAudio = false;  // the system's sound, 48 kHz stereo float
  int queueDepth = 6;          // frames kept in flight at most
  bool showsCursor = false;
};

// What the platform says about one screen frame.
struct ScreenFrameInfo {
  bool complete = true;  // a whole new picture; other frames are dropped
  // Window sources: where the window's content lies in the frame, in points
  // before `scaleFactor`, and the window's rectangle on the screen in global
  // points; either may be unknown.
  std::optional<Rect> contentRect;
  double scaleFactor = 1;
  std::optional<Rect> screenRect;
};

struct ScreenSinks {
  // A BGRA frame of the configured size, stamped on the hostSeconds() axis.
  std::function<void(Sample frame, const ScreenFrameInfo& info)> frame;
  // A block of system sound, stamped on the hostSeconds() axis.
  std::function<void(Sample audio)> audio;
  // The stream stopped by itself (the window closed, the display went away);
  // called at most once, never after stop() returned.
  std::function<void(std::exception_ptr error)> stopped;
};

class ScreenStream {
 public:
  virtual ~ScreenStream() = default;
  // Starts delivering; throws PlatformError when it cannot.
  virtual void start() = 0;
  // Stops delivering: no sink call is running or follows once it returns.
  // Harmless when not started.
  virtual void stop() = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // Whether the platform lets us record the screen.
  virtual bool accessGranted() = 0;

  // The active displays, the main one included, in the system's order.
  virtual std::vector<DisplayInfo> displays() = 0;

  // The displays and the windows that may be recorded: on-screen windows only
  // unless `offScreenToo`. Throws PlatformError.
  virtual ShareableContent content(bool offScreenToo) = 0;

  // The window's own picture (BGRA, in pixels), or null when it cannot be
  // had.
  virtual std::shared_ptr<const PixelBuffer> windowImage(uint32_t windowId) = 0;

  // A stream of `filter` with `settings`, not started yet. The sinks are
  // called from a thread of the stream's own. Throws PlatformError.
  virtual std::unique_ptr<ScreenStream> openStream(const ScreenFilter& filter, const ScreenStreamSettings& settings,
                                                   ScreenSinks sinks) = 0;
};

}  // namespace nrv::recorder
