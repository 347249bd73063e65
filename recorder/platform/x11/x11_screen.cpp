#include "recorder/platform/x11/x11_screen.h"

#include <xcb/composite.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "recorder/platform/platform_error.h"
#include "recorder/platform/x11/x11_connection.h"
#include "recorder/platform/x11/x11_screen_stream.h"

namespace nrv::recorder::x11 {
namespace {

// Layers of windows that are not ordinary application windows.
constexpr int kDockLayer = 20;
constexpr int kSplashLayer = 21;
constexpr int kOverrideRedirectLayer = 25;

constexpr uint32_t kMaxPropertyWords = 4096;  // 16 KiB of a title

struct Atoms {
  xcb_atom_t clientListStacking = XCB_ATOM_NONE;
  xcb_atom_t wmName = XCB_ATOM_NONE;  // _NET_WM_NAME
  xcb_atom_t utf8 = XCB_ATOM_NONE;
  xcb_atom_t wmPid = XCB_ATOM_NONE;
  xcb_atom_t wmState = XCB_ATOM_NONE;
  xcb_atom_t hidden = XCB_ATOM_NONE;
  xcb_atom_t skipTaskbar = XCB_ATOM_NONE;
  xcb_atom_t windowType = XCB_ATOM_NONE;
  xcb_atom_t typeDock = XCB_ATOM_NONE;
  xcb_atom_t typeDesktop = XCB_ATOM_NONE;
  xcb_atom_t typeSplash = XCB_ATOM_NONE;
  xcb_atom_t typeNormal = XCB_ATOM_NONE;
  xcb_atom_t typeDialog = XCB_ATOM_NONE;
};

Atoms internAtoms(xcb_connection_t* c) {
  Atoms atoms;
  const std::pair<const char*, xcb_atom_t*> names[] = {
      {"_NET_CLIENT_LIST_STACKING", &atoms.clientListStacking},
      {"_NET_WM_NAME", &atoms.wmName},
      {"UTF8_STRING", &atoms.utf8},
      {"_NET_WM_PID", &atoms.wmPid},
      {"_NET_WM_STATE", &atoms.wmState},
      {"_NET_WM_STATE_HIDDEN", &atoms.hidden},
      {"_NET_WM_STATE_SKIP_TASKBAR", &atoms.skipTaskbar},
      {"_NET_WM_WINDOW_TYPE", &atoms.windowType},
      {"_NET_WM_WINDOW_TYPE_DOCK", &atoms.typeDock},
      {"_NET_WM_WINDOW_TYPE_DESKTOP", &atoms.typeDesktop},
      {"_NET_WM_WINDOW_TYPE_SPLASH", &atoms.typeSplash},
      {"_NET_WM_WINDOW_TYPE_NORMAL", &atoms.typeNormal},
      {"_NET_WM_WINDOW_TYPE_DIALOG", &atoms.typeDialog},
  };
  xcb_intern_atom_cookie_t cookies[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) {
    cookies[i] = xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(names[i].first)), names[i].first);
  }
  for (size_t i = 0; i < std::size(names); ++i) {
    if (auto answer = reply(xcb_intern_atom_reply(c, cookies[i], nullptr))) *names[i].second = answer->atom;
  }
  return atoms;
}

xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type) {
  return xcb_get_property(c, 0, window, property, type, 0, kMaxPropertyWords);
}

// The property's bytes; empty when it is absent or of another type.
std::string propertyBytes(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  auto answer = reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!answer || answer->type == XCB_ATOM_NONE) return {};
  const auto* data = static_cast<const char*>(xcb_get_property_value(answer.get()));
  return std::string(data, static_cast<size_t>(xcb_get_property_value_length(answer.get())));
}

// The 32-bit items of a property (windows, atoms, cardinals).
std::vector<uint32_t> propertyWords(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  auto answer = reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!answer || answer->format != 32) return {};
  const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(answer.get()));
  return std::vector<uint32_t>(data, data + xcb_get_property_value_length(answer.get()) / 4);
}

// WM_NAME of type STRING is Latin-1.
std::string latin1ToUtf8(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

// The class of WM_CLASS ("instance\0class\0").
std::string wmClass(const std::string& bytes) {
  const size_t end = bytes.find('\0');
  if (end == std::string::npos) return {};
  const std::string rest = bytes.substr(end + 1);
  return rest.substr(0, rest.find('\0'));
}

// The program's name as the kernel knows it.
std::string programName(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The windows to describe, front to back: the window manager's stacking
// list, else the server's mapped top-level windows.
std::vector<xcb_window_t> windowOrder(const Connection& x, const Atoms& atoms) {
  xcb_connection_t* c = x.get();
  std::vector<uint32_t> windows;
  if (atoms.clientListStacking != XCB_ATOM_NONE) {
    windows = propertyWords(c, askProperty(c, x.root(), atoms.clientListStacking, XCB_ATOM_WINDOW));
  }
  if (windows.empty()) {
    auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (xcb_window_t w : windows) cookies.push_back(xcb_get_window_attributes(c, w));
    std::vector<uint32_t> mapped;
    for (size_t i = 0; i < windows.size(); ++i) {
      auto attributes = reply(xcb_get_window_attributes_reply(c, cookies[i], nullptr));
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) mapped.push_back(windows[i]);
    }
    windows = std::move(mapped);
  }
  // Both lists run bottom to top.
  std::reverse(windows.begin(), windows.end());
  return windows;
}

// Everything asked about one window before any answer is read, so that a
// long list costs one round trip rather than one per question.
struct WindowQuestions {
  xcb_window_t id;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
  xcb_get_property_cookie_t netName, name, wmClass, pid, state, type;
};

std::vector<WindowInfo> describeWindows(const Connection& x, const Atoms& atoms, bool offScreenToo) {
  xcb_connection_t* c = x.get();
  std::vector<WindowQuestions> questions;
  for (xcb_window_t w : windowOrder(x, atoms)) {
    questions.push_back({w, xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                         xcb_translate_coordinates(c, w, x.root(), 0, 0),
                         askProperty(c, w, atoms.wmName, atoms.utf8),
                         askProperty(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY),
                         askProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
                         askProperty(c, w, atoms.wmPid, XCB_ATOM_CARDINAL),
                         askProperty(c, w, atoms.wmState, XCB_ATOM_ATOM),
                         askProperty(c, w, atoms.windowType, XCB_ATOM_ATOM)});
  }
  std::optional<bool> xres;
  std::vector<WindowInfo> windows;
  for (const WindowQuestions& q : questions) {
    auto attributes = reply(xcb_get_window_attributes_reply(c, q.attributes, nullptr));
    auto geometry = reply(xcb_get_geometry_reply(c, q.geometry, nullptr));
    auto origin = reply(xcb_translate_coordinates_reply(c, q.origin, nullptr));
    std::string netName = propertyBytes(c, q.netName);
    std::string name;
    {
      auto answer = reply(xcb_get_property_reply(c, q.name, nullptr));
      if (answer && answer->format == 8) {
        name.assign(static_cast<const char*>(xcb_get_property_value(answer.get())),
                    static_cast<size_t>(xcb_get_property_value_length(answer.get())));
        if (answer->type == XCB_ATOM_STRING) name = latin1ToUtf8(name);
      }
    }
    const std::string className = wmClass(propertyBytes(c, q.wmClass));
    const std::vector<uint32_t> pid = propertyWords(c, q.pid);
    const std::vector<uint32_t> state = propertyWords(c, q.state);
    const std::vector<uint32_t> type = propertyWords(c, q.type);
    // A window that went away while we asked.
    if (!attributes || !geometry || !origin) continue;

    WindowInfo window;
    window.id = q.id;
    window.title = !netName.empty() ? netName : name;
    window.bundleId = className;
    if (!pid.empty()) {
      window.pid = static_cast<int32_t>(pid[0]);
    } else {
      if (!xres) xres = hasXRes(c);
      if (*xres) window.pid = clientPid(c, q.id);
    }
    window.app = window.pid ? programName(*window.pid) : std::string();
    if (window.app.empty()) window.app = className;
    window.frame = Rect{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                        static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
    const auto has = [](const std::vector<uint32_t>& atomsList, xcb_atom_t atom) {
      return atom != XCB_ATOM_NONE && std::find(atomsList.begin(), atomsList.end(), atom) != atomsList.end();
    };
    window.onScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !has(state, atoms.hidden);
    window.layer = attributes->override_redirect ? kOverrideRedirectLayer
                   : has(type, atoms.typeDesktop) ? kDesktopIconLayer
                   : has(type, atoms.typeDock)    ? kDockLayer
                   : has(type, atoms.typeSplash)  ? kSplashLayer
                                                  : 0;
    // An ordinary application window: one the user switches to from a
    // task bar.
    const bool ordinaryType = type.empty() || has(type, atoms.typeNormal) || has(type, atoms.typeDialog);
    window.regularApp = window.layer == 0 && ordinaryType && !has(state, atoms.skipTaskbar);
    if (!offScreenToo && !window.onScreen) continue;
    windows.push_back(std::move(window));
  }
  return windows;
}

std::vector<DisplayInfo> monitors(const Connection& x) {
  xcb_connection_t* c = x.get();
  std::vector<DisplayInfo> displays;
  auto version = present(c, &xcb_randr_id)
                     ? reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr))
                     : Reply<xcb_randr_query_version_reply_t>(nullptr, &std::free);
  if (version && (version->major_version > 1 || version->minor_version >= 5)) {
    auto answer = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.root(), 1), nullptr));
    if (answer) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(answer.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        if (m.width == 0 || m.height == 0) continue;
        DisplayInfo display;
        // The monitor's name: unique among the monitors and the same while
        // the server runs.
        display.id = m.name;
        display.bounds = Rect{static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                              static_cast<double>(m.height)};
        display.pixelWidth = m.width;
        display.pixelHeight = m.height;
        display.isMain = m.primary != 0;
        displays.push_back(display);
      }
    }
  }
  if (displays.empty()) {
    const xcb_screen_t& s = *x.screen();
    displays.push_back({x.root(), Rect{0, 0, static_cast<double>(s.width_in_pixels),
                                       static_cast<double>(s.height_in_pixels)},
                        s.width_in_pixels, s.height_in_pixels, true});
  }
  if (std::none_of(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.isMain; })) {
    displays.front().isMain = true;
  }
  return displays;
}

// The bits per pixel the server uses for pictures of `depth`.
int bitsPerPixel(xcb_connection_t* c, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  }
  return 0;
}

}  // namespace

X11Screen::X11Screen(std::string display, std::shared_ptr<SystemAudio> systemAudio)
    : display_(std::move(display)), systemAudio_(std::move(systemAudio)) {}

X11Screen::~X11Screen() = default;

Connection* X11Screen::connection() {
  if (!x_ || !x_->healthy()) {
    x_ = Connection::open(display_);
    compositeReady_ = false;
  }
  return x_.get();
}

bool X11Screen::accessGranted() {
  std::lock_guard lock(mutex_);
  Connection* x = connection();
  return x != nullptr && rootGrabWorks(*x);
}

std::vector<DisplayInfo> X11Screen::displays() {
  std::lock_guard lock(mutex_);
  Connection* x = connection();
  if (x == nullptr) return {};
  std::vector<DisplayInfo> list = monitors(*x);
  x->discardEvents();
  return list;
}

ShareableContent X11Screen::content(bool offScreenToo) {
  std::lock_guard lock(mutex_);
  Connection* x = connection();
  if (x == nullptr) return {};
  ShareableContent content;
  content.displays = monitors(*x);
  content.windows = describeWindows(*x, internAtoms(x->get()), offScreenToo);
  x->discardEvents();
  return content;
}

std::shared_ptr<const PixelBuffer> X11Screen::windowImage(uint32_t windowId) {
  std::lock_guard lock(mutex_);
  Connection* x = connection();
  if (x == nullptr) return nullptr;
  xcb_connection_t* c = x->get();
  if (!compositeReady_) {
    auto version = present(c, &xcb_composite_id)
                       ? reply(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr))
                       : Reply<xcb_composite_query_version_reply_t>(nullptr, &std::free);
    compositeReady_ = version && (version->major_version > 0 || version->minor_version >= 2);
    if (!compositeReady_) return nullptr;
  }
  auto attributes =
      reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, windowId), nullptr));
  auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, windowId), nullptr));
  if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return nullptr;
  if (bitsPerPixel(c, geometry->depth) != 32 || xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return nullptr;
  }

  // Automatic redirection keeps the window on screen as it was, and gives
  // it a picture of its own that the server keeps up to date; a compositing
  // manager may already have done so, and our redirection then changes
  // nothing.
  xcb_composite_redirect_window(c, windowId, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  // The window's picture includes its border.
  const auto border = static_cast<int16_t>(geometry->border_width);
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_composite_name_window_pixmap(c, windowId, pixmap);
  auto image = reply(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, border, border, geometry->width, geometry->height, ~0u),
      nullptr));
  xcb_free_pixmap(c, pixmap);
  xcb_composite_unredirect_window(c, windowId, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(c);
  x->discardEvents();

  const size_t size = static_cast<size_t>(geometry->width) * geometry->height * 4;
  if (!image || static_cast<size_t>(xcb_get_image_data_length(image.get())) < size) return nullptr;
  auto picture = PixelBuffer::make(geometry->width, geometry->height);
  std::memcpy(picture->bytes.data(), xcb_get_image_data(image.get()), size);
  // Without an alpha channel the fourth byte is padding.
  if (geometry->depth != 32) {
    for (size_t i = 3; i < size; i += 4) picture->bytes[i] = 255;
  }
  return picture;
}

std::unique_ptr<ScreenStream> X11Screen::openStream(const ScreenFilter& filter, const ScreenStreamSettings& settings,
                                                   ScreenSinks sinks) {
  StreamTarget target;
  if (filter.kind == ScreenFilter::Kind::window) {
    target.kind = StreamTarget::Kind::window;
    target.window = filter.windowId;
  } else {
    const std::vector<DisplayInfo> list = displays();
    const auto display =
        std::find_if(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.id == filter.displayId; });
    if (display == list.end()) {
      throw PlatformError(PlatformErrorKind::screenStreamFailed,
                          "That display is no longer available.");
    }
    // Points are pixels on X11; an area in fractions of a pixel takes the
    // whole pixels it touches, within the display.
    const Rect& bounds = display->bounds;
    Rect area = settings.sourceRect ? *settings.sourceRect : Rect{0, 0, bounds.width, bounds.height};
    const double x0 = std::max(0.0, std::floor(area.x));
    const double y0 = std::max(0.0, std::floor(area.y));
    const double x1 = std::min(bounds.width, std::ceil(area.x + area.width));
    const double y1 = std::min(bounds.height, std::ceil(area.y + area.height));
    target.area = Rect{bounds.x + x0, bounds.y + y0, x1 - x0, y1 - y0};
    target.excludedPids = filter.excludedPids;
    target.excludedClasses = filter.excludedBundleIds;
    target.excludedWindows = filter.exceptingWindows;
  }
  return openScreenStream(display_, std::move(target), settings, std::move(sinks), systemAudio_);
}

X11Access::X11Access(std::string display) : display_(std::move(display)) {}

bool X11Access::screenCapture() {
  std::unique_ptr<Connection> x = Connection::open(display_);
  return x != nullptr && rootGrabWorks(*x);
}

InputMonitoringAccess X11Access::inputMonitoring() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') return InputMonitoringAccess::denied;
  std::unique_ptr<Connection> x = Connection::open(display_);
  if (x == nullptr) return InputMonitoringAccess::unknown;
  return x->hasExtension("RECORD") ? InputMonitoringAccess::granted : InputMonitoringAccess::denied;
}

bool X11Access::accessibilityTrusted() {
  std::unique_ptr<Connection> x = Connection::open(display_);
  return x != nullptr && x->hasExtension("XTEST");
}

}  // namespace nrv::recorder::x11
