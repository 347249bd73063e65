/*
 * Builds a picture of part of the root window from the pictures of its separate top-level windows.
 * leftOutInSight() takes stock: it reads the root's children from bottom to top, decides which are
 * left out and keeps those over the area in viewable_. compose() then paints that list over the
 * background, so it needs a look before it and shows the windows as they stood then. Verdicts are
 * carried from look to look in judged_.
 */
#include "recorder/platform/x11/x11_window_stack.h"

#include <xcb/composite.h>

#include <algorithm>
#include <cstring>

namespace nrv::recorder::x11 {
namespace {

// The 0 makes the server create a name nobody has used yet, so the atom also fits a window manager
// started later; NONE is left for a failed request.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  auto answer =
      reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return answer ? answer->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The first 32-bit item of a property, if it has one.
std::optional<uint32_t> firstWord(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  auto answer = reply(xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr));
  // A property of another type is answered with its own format but no value, so the length is
  // checked too.
  if (!answer || answer->format != 32 || xcb_get_property_value_length(answer.get()) < 4) return std::nullopt;
  return *static_cast<const uint32_t*>(xcb_get_property_value(answer.get()));
}

// The class of WM_CLASS ("instance\0class\0").
std::string classOf(xcb_connection_t* c, xcb_window_t window) {
  auto answer = reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
  if (!answer || answer->format != 8) return {};
  const std::string bytes(static_cast<const char*>(xcb_get_property_value(answer.get())),
                          static_cast<size_t>(xcb_get_property_value_length(answer.get())));
  // For "term\0Term\0" the first zero is at 4, the rest starts at 5 and "Term" is returned.
  const size_t end = bytes.find('\0');
  if (end == std::string::npos) return {};
  const std::string rest = bytes.substr(end + 1);
  return rest.substr(0, rest.find('\0'));
}

bool overlaps(const Rect& a, int x, int y, int w, int h) {
  return a.x < x + w && x < a.x + a.width && a.y < y + h && y < a.y + a.height;
}

}  // namespace

WindowStack::WindowStack(xcb_connection_t* c, xcb_window_t root, const Rect& area, LeftOut leftOut)
    : c_(c),
      root_(root),
      x_(static_cast<int>(area.x)),
      y_(static_cast<int>(area.y)),
      width_(static_cast<int>(area.width)),
      height_(static_cast<int>(area.height)),
      leftOut_(std::move(leftOut)) {
  wmState_ = internAtom(c, "WM_STATE");
  wmPid_ = internAtom(c, "_NET_WM_PID");
  rootPixmap_ = internAtom(c, "_XROOTPMAP_ID");
}

WindowStack::~WindowStack() {
  // The connection is not owned and must not have been closed yet. The flush is needed because xcb
  // only queues the request.
  if (redirected_ && xcb_connection_has_error(c_) == 0) {
    xcb_composite_unredirect_subwindows(c_, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c_);
  }
}

bool WindowStack::leftOutInSight() {
  viewable_.clear();
  auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_window_attributes_cookie_t> attributes;
  // All requests go out before the first answer is read, so that reading many windows does not
  // cost a round trip for each.
  std::vector<xcb_get_geometry_cookie_t> geometries;
  for (int i = 0; i < count; ++i) {
    attributes.push_back(xcb_get_window_attributes(c_, children[i]));
    geometries.push_back(xcb_get_geometry(c_, children[i]));
  }
  std::map<xcb_window_t, bool> stillThere;
  bool inSight = false;
  for (int i = 0; i < count; ++i) {
    auto state = reply(xcb_get_window_attributes_reply(c_, attributes[i], nullptr));
    auto geometry = reply(xcb_get_geometry_reply(c_, geometries[i], nullptr));
    // A window destroyed since the tree was read has no answers, and an input-only one has no
    // picture. Windows skipped here drop out of judged_ too, so one that is hidden is judged
    // afresh when it shows again.
    if (!state || !geometry || state->map_state != XCB_MAP_STATE_VIEWABLE ||
        state->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      continue;
    }
    const xcb_window_t id = children[i];
    const auto known = judged_.find(id);
    bool settled = true;
    const bool out = known != judged_.end() ? known->second : judge(id, settled);
    if (settled) stillThere[id] = out;
    // The position is the border's outer corner while the size excludes the border: a window 800
    // wide with a border of 2 covers 804.
    const int border = geometry->border_width;
    Top top{id,
            Rect{static_cast<double>(geometry->x), static_cast<double>(geometry->y),
                 static_cast<double>(geometry->width + 2 * border), static_cast<double>(geometry->height + 2 * border)},
            out};
    // Pictures of other depths have another layout: such windows are left
    // to the background.
    if (geometry->depth != 24 && geometry->depth != 32) top.leftOut = true;
    if (!overlaps(top.outer, x_, y_, width_, height_)) continue;
    // Takes the verdict, not top.leftOut: a window of another depth does not by itself call for
    // composing.
    inSight = inSight || out;
    viewable_.push_back(top);
  }
  // Windows that went away are forgotten: their ids may be used again.
  judged_ = std::move(stillThere);
  return inSight;
}

bool WindowStack::judge(xcb_window_t top, bool& settled) {
  if (leftOut_.windows.count(top)) return true;
  const xcb_window_t client = clientOf(top, settled);
  if (leftOut_.windows.count(client)) return true;
  if (!leftOut_.pids.empty()) {
    // The window's own word, else the server's knowledge of its client.
    std::optional<int32_t> pid;
    if (const std::optional<uint32_t> word = firstWord(c_, client, wmPid_, XCB_ATOM_CARDINAL)) {
      pid = static_cast<int32_t>(*word);
    } else {
      if (!xres_) xres_ = hasXRes(c_);
      if (*xres_) pid = clientPid(c_, client);
    }
    if (pid && leftOut_.pids.count(*pid)) return true;
  }
  return !leftOut_.classes.empty() && leftOut_.classes.count(classOf(c_, client));
}

bool WindowStack::hasWmState(xcb_window_t window) {
  auto answer = reply(
      xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, wmState_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
  return answer && answer->type != XCB_ATOM_NONE;
}

// A window manager's frame holds the client a level or two below it. Until
// the manager marks it, the frame is judged again at each look.
xcb_window_t WindowStack::clientOf(xcb_window_t top, bool& settled) {
  settled = true;
  if (wmState_ == XCB_ATOM_NONE || hasWmState(top)) return top;
  bool hasChildren = false;
  std::vector<xcb_window_t> level{top};
  // Searches level by level, down to three below the top, so the marked window nearest the top
  // wins.
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<xcb_window_t> next;
    for (xcb_window_t window : level) {
      auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr));
      if (!tree) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        hasChildren = true;
        if (hasWmState(children[i])) return children[i];
        next.push_back(children[i]);
      }
    }
    level = std::move(next);
  }
  // Without a window manager a top-level window is its own client.
  settled = !hasChildren;
  return top;
}

const uint8_t* WindowStack::compose(Grabber& grabber) {
  if (!redirected_) {
    // Automatic redirection leaves the screen as it was and gives every
    // top-level window a picture of its own, also where others cover it.
    xcb_composite_redirect_subwindows(c_, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    redirected_ = true;
  }
  // Clearing drops the last picture and gives black wherever nothing is painted. The returned
  // pointer holds until the next call.
  picture_.assign(static_cast<size_t>(width_) * height_ * 4, 0);
  const std::optional<uint32_t> background = firstWord(c_, root_, rootPixmap_, XCB_ATOM_PIXMAP);
  if (background) {
    if (const uint8_t* pixels = grabber.grab(*background, x_, y_, width_, height_)) {
      paint(pixels, x_, y_, width_, height_);
    }
  }
  for (const Top& top : viewable_) {
    if (top.leftOut) continue;
    // Clips the window to the area. With an area from 100 to 900 and a window from 50 to 350, x0
    // is 100 and x1 is 350, so 250 columns are read, starting at column 50 of the window's pixmap,
    // which includes its border.
    const int x0 = std::max(x_, static_cast<int>(top.outer.x));
    const int y0 = std::max(y_, static_cast<int>(top.outer.y));
    const int x1 = std::min(x_ + width_, static_cast<int>(top.outer.x + top.outer.width));
    const int y1 = std::min(y_ + height_, static_cast<int>(top.outer.y + top.outer.height));
    if (x1 <= x0 || y1 <= y0) continue;
    // Named anew each time, since a resized window gets a new pixmap and an old name would keep
    // showing the former one.
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_composite_name_window_pixmap(c_, top.id, pixmap);
    const uint8_t* pixels = grabber.grab(pixmap, x0 - static_cast<int>(top.outer.x),
                                         y0 - static_cast<int>(top.outer.y), x1 - x0, y1 - y0);
    xcb_free_pixmap(c_, pixmap);
    // A window that went away since it was read leaves what lies beneath.
    if (pixels != nullptr) paint(pixels, x0, y0, x1 - x0, y1 - y0);
  }
  return picture_.data();
}

// Rows are copied over what is there, unblended; the rectangle must already be clipped to the
// area. With an area 800 wide a row takes 3200 bytes, so a spot 10 right and 2 down starts at 2 *
// 3200 + 40 = 6440.
void WindowStack::paint(const uint8_t* pixels, int x, int y, int w, int h) {
  const size_t stride = static_cast<size_t>(width_) * 4;
  for (int row = 0; row < h; ++row) {
    std::memcpy(picture_.data() + (y - y_ + row) * stride + static_cast<size_t>(x - x_) * 4,
                pixels + static_cast<size_t>(row) * w * 4, static_cast<size_t>(w) * 4);
  }
}

}  // namespace nrv::recorder::x11
