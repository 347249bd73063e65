// Pictures of drawables (windows, pixmaps) on one connection: through a
// shared-memory segment when the server shares one with us (a local server
// with MIT-SHM), else over the socket. One thread at a time.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>

#include "recorder/platform/x11/x11_connection.h"

namespace nrv::recorder::x11 {

class Grabber {
 public:
  explicit Grabber(xcb_connection_t* c);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // The (x, y, w, h) part of `drawable` as 32-bit pixels, rows w * 4 bytes
  // apart, valid until the next grab; null when the server refused (the
  // drawable went away or the part lies outside it) or the connection broke.
  const uint8_t* grab(xcb_drawable_t drawable, int x, int y, int w, int h);

 private:
  // A segment of at least `bytes`, attached on both sides; false (and no
  // more tries) when the server cannot attach it, e.g. over the network.
  bool ensureSegment(size_t bytes);
  void releaseSegment();

  xcb_connection_t* c_;
  bool shm_ = false;
  uint32_t segment_ = 0;
  uint8_t* address_ = nullptr;
  size_t size_ = 0;
  Reply<xcb_get_image_reply_t> plain_{nullptr, &std::free};
};

}  // namespace nrv::recorder::x11
