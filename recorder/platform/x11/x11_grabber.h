// Pictures of drawables (windows, pixmaps) on one connection: through a
// shared-memory segment when the server shares one with us (a local server
// with MIT-SHM), else over the socket. One thread at a time.
//
// Two ways out:
// - grab() puts the picture in the grabber's own scratch memory, valid until
//   the next grab: for pictures that are composed or scaled before they go on;
// - grabShared() puts it in a segment of a small pool and hands that segment
//   on: the server writes into it again only once every holder of the
//   returned pointer (and of its copies) let go, so a picture can travel to
//   the encoder as it lies, without a copy. A segment stays mapped while held,
//   also after the grabber is gone.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "recorder/platform/x11/x11_connection.h"

namespace nrv::recorder::x11 {

class Grabber {
 public:
  // Segments grabShared() keeps at most: as many as a screen stream's
  // frames can be held at once, so that a writer that falls behind still
  // gets them uncopied: 6 on their way to the track writer, 6 in its
  // encoder's queue, the last one it keeps, and the one being grabbed. Only
  // those ever held at once are touched, so a writer that keeps up costs
  // two or three.
  static constexpr size_t kSharedSegments = 14;

  explicit Grabber(xcb_connection_t* c);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // The (x, y, w, h) part of `drawable` as 32-bit pixels, rows w * 4 bytes
  // apart, valid until the next grab; null when the server refused (the
  // drawable went away or the part lies outside it) or the connection broke.
  const uint8_t* grab(xcb_drawable_t drawable, int x, int y, int w, int h);

  // The same picture in a pool segment that nothing writes while the answer
  // or a copy of it lives. Null when the server refused, when shared memory
  // is not to be had, or when every segment of the pool is still held: then
  // grab() (and a copy) is the way.
  std::shared_ptr<const uint8_t> grabShared(xcb_drawable_t drawable, int x, int y, int w, int h);

  // Segments of the pool, held or not (for tests).
  size_t sharedSegments() const { return pool_.size(); }

 private:
  // Memory of one segment in this process; unmapped when the last holder
  // lets go (the server's side is detached by the grabber).
  struct Mapping;
  struct Segment {
    std::shared_ptr<Mapping> memory;
    xcb_shm_seg_t id = 0;
    size_t size = 0;
  };

  // A new segment of `bytes`, attached on both sides; nothing (and no more
  // tries of shared memory) when the server cannot attach it, e.g. over the
  // network.
  bool attach(size_t bytes, Segment& out);
  void detach(Segment& segment);
  bool shmGet(const Segment& segment, xcb_drawable_t drawable, int x, int y, int w, int h);

  xcb_connection_t* c_;
  bool shm_ = false;
  Segment scratch_;
  std::vector<Segment> pool_;
  Reply<xcb_get_image_reply_t> plain_{nullptr, &std::free};
};

}  // namespace nrv::recorder::x11
