// The screen stream on X11: one picture per tick of a steady 1/fps schedule
// on the hostSeconds() clock, grabbed through MIT-SHM on a connection of the
// stream's own within a period of its tick and stamped with the tick's time
// (so the file has a constant rate), scaled to the output size with the
// aspect kept (black around it), BGRA, without the cursor. Ticks missed
// while the machine stalls are skipped. A grab of the output's own size is
// not copied: the frame shares the grab's shared-memory segment (BGRX, see
// Grabber::grabShared), and the grabber reuses that segment only once the
// frame's last holder, the writer, let go of it.
//
// What is grabbed:
// - an area of the root window (a display or a part of one);
// - a single window's own picture through Composite, so that windows over it
//   do not show; the window is followed as it moves and resizes, and the
//   stream stops when it closes;
// - an area of the root window without some windows: the picture is composed
//   from the windows' own pictures in stacking order, over the desktop's
//   background, leaving those windows out. While none of them is on the area
//   the plain root grab is used.
//
// The stream's thread is the only one that touches its connection, so a
// server that goes away ends the stream (`ScreenSinks::stopped`) and nothing
// else: xcb reports a broken connection, it never ends the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recorder/platform/screen_capture.h"
#include "recorder/platform/system_audio.h"

namespace nrv::recorder::x11 {

struct StreamTarget {
  enum class Kind { rootArea, window };
  Kind kind = Kind::rootArea;
  // Kind::rootArea: the region of the root window, in its pixels.
  Rect area;
  // Kind::window: the window to record.
  uint32_t window = 0;
  // Kind::rootArea: windows left out of the picture: those of these
  // processes (_NET_WM_PID) or classes (WM_CLASS), and these windows, also
  // ones that appear later.
  std::vector<int32_t> excludedPids;
  std::vector<std::string> excludedClasses;
  std::vector<uint32_t> excludedWindows;
};

// A stream of `target`, not started yet; `systemAudio` is started with it
// when `settings.capturesAudio` (null then fails here). Throws PlatformError
// when the server cannot be reached or cannot give such pictures.
std::unique_ptr<ScreenStream> openScreenStream(const std::string& display, StreamTarget target,
                                               const ScreenStreamSettings& settings, ScreenSinks sinks,
                                               std::shared_ptr<SystemAudio> systemAudio);

// Where a picture of `w` x `h` lands when scaled to fit `outW` x `outH` with
// its aspect kept, centred; whole pixels, at least 1 x 1.
struct FitRect {
  int x = 0, y = 0, width = 0, height = 0;
};
FitRect fitInside(int w, int h, int outW, int outH);

}  // namespace nrv::recorder::x11
