// Pictures of a PipeWire screen stream put into the boundary's frames: the
// stream's shared-memory picture in one of the four 32-bit layouts the
// desktop may choose, cut to an area and scaled to the frame's size, opaque
// BGRA.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recorder/platform/rect.h"
#include "recorder/platform/sample.h"

struct SwsContext;

namespace nrv::recorder::portal {

enum class ShmLayout { bgrx, bgra, rgbx, rgba };

// A rectangle of whole pixels.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The pixels of `area` (in points of a monitor `logicalWidth` x
// `logicalHeight` big, from its top-left corner) in a picture of the monitor
// that lies at `picture` in the stream's buffer: scaled by the picture's
// pixels per point, widened to whole pixels and kept inside the picture.
PixelRect areaInPicture(const Rect& area, double logicalWidth, double logicalHeight, const PixelRect& picture);

class PictureCutter {
 public:
  PictureCutter() = default;
  ~PictureCutter();
  PictureCutter(const PictureCutter&) = delete;
  PictureCutter& operator=(const PictureCutter&) = delete;

  // Draws `area` of the picture at `pixels` (rows `stride` bytes apart, in
  // `layout`) over the whole of `out`, scaled to its size; the result is
  // opaque. Throws PlatformError when the picture cannot be scaled.
  void draw(const uint8_t* pixels, size_t stride, ShmLayout layout, const PixelRect& area, PixelBuffer& out);

 private:
  SwsContext* sws_ = nullptr;
};

}  // namespace nrv::recorder::portal
