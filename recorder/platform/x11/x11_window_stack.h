// Pictures of an area of the root window that leave some windows out: the
// top-level windows are read in stacking order and, while a left-out window
// lies over the area, the picture is composed from the others' own pictures
// (Composite), bottom to top, over the desktop's background (the root
// pixmap that desktop setters publish, black without one).
//
// A top-level window is left out when it, or the client window inside it
// (the one with WM_STATE, under a window manager's frame), is named, or when
// the client's process (_NET_WM_PID, else X-Resource) or WM_CLASS class is.
// Each window is judged once, when it first appears. One thread at a time.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recorder/platform/rect.h"
#include "recorder/platform/x11/x11_grabber.h"

namespace nrv::recorder::x11 {

struct LeftOut {
  std::set<int32_t> pids;
  std::set<std::string> classes;
  std::set<uint32_t> windows;
  bool empty() const { return pids.empty() && classes.empty() && windows.empty(); }
};

class WindowStack {
 public:
  // `area` in root pixels.
  WindowStack(xcb_connection_t* c, xcb_window_t root, const Rect& area, LeftOut leftOut);
  // Ends the redirection that composing started.
  ~WindowStack();
  WindowStack(const WindowStack&) = delete;
  WindowStack& operator=(const WindowStack&) = delete;

  // Reads the windows now; true when a left-out window is viewable over the
  // area, so that the picture must be composed.
  bool leftOutInSight();
  // The area composed from the windows of the last leftOutInSight(), as
  // 32-bit pixels in rows area.width * 4 bytes apart.
  const uint8_t* compose(Grabber& grabber);

 private:
  struct Top {
    xcb_window_t id = 0;
    Rect outer;  // with its border, in root pixels
    bool leftOut = false;
  };
  // Whether `top` is left out; `settled` false when its client is not
  // known yet, so that it must be judged again.
  bool judge(xcb_window_t top, bool& settled);
  xcb_window_t clientOf(xcb_window_t top, bool& settled);
  bool hasWmState(xcb_window_t window);
  void paint(const uint8_t* pixels, int x, int y, int w, int h);

  xcb_connection_t* c_;
  xcb_window_t root_;
  const int x_, y_, width_, height_;
  const LeftOut leftOut_;
  xcb_atom_t wmState_ = XCB_ATOM_NONE;
  xcb_atom_t wmPid_ = XCB_ATOM_NONE;
  xcb_atom_t rootPixmap_ = XCB_ATOM_NONE;
  std::optional<bool> xres_;  // X-Resource answers, once asked
  std::map<xcb_window_t, bool> judged_;
  std::vector<Top> viewable_;  // bottom to top
  bool redirected_ = false;
  std::vector<uint8_t> picture_;
};

}  // namespace nrv::recorder::x11
