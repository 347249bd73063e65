// A connection to the X server for queries (displays, windows, pictures,
// permission probes). Connecting never blocks the caller past its time limit:
// a display that does not answer (a remote host that drops packets, a server
// that hangs) counts as no display.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace nrv::recorder::x11 {

inline constexpr std::chrono::milliseconds kConnectLimit{2000};

class Connection {
 public:
  // Connects to `display` (empty: $DISPLAY) and makes one round trip, both
  // within `limit`; null when no server answers in time. A server that never
  // answers keeps a detached thread waiting on it, never the caller, and
  // while that thread waits the display counts as none at once.
  static std::unique_ptr<Connection> open(const std::string& display,
                                          std::chrono::milliseconds limit = kConnectLimit);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  // False once the server went away or the stream broke.
  bool healthy() const { return xcb_connection_has_error(c_) == 0; }
  // Whether the server has the extension named `name` ("RECORD", "XTEST").
  bool hasExtension(const char* name) const;
  // Frees what the server sent unasked: errors of requests whose replies
  // nobody waits for, and events.
  void discardEvents() const;

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), screen_(screen) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// Whether the server has `extension` (&xcb_composite_id, ...). Ask before
// any request of an extension: xcb closes a connection that sends one the
// server lacks.
bool present(xcb_connection_t* c, xcb_extension_t* extension);

// Whether the server answers X-Resource 1.2, which names a window's client.
bool hasXRes(xcb_connection_t* c);
// The process of the client that made `window`, through X-Resource 1.2
// (ask hasXRes() first); local clients only.
std::optional<int32_t> clientPid(xcb_connection_t* c, xcb_window_t window);

// Whether a picture of the root window can be had: what the screen
// recording and the system sound permissions mean on X11.
bool rootGrabWorks(const Connection& x);

// A reply that frees itself.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> reply(T* raw) {
  return Reply<T>(raw, &std::free);
}

}  // namespace nrv::recorder::x11
