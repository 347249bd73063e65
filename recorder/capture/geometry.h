// Rectangles in the recorder's output lines.
#pragma once

#include "common/json_writer.h"

namespace nrv::recorder {

// Origin and size in points or pixels, as the source reports them; the size
// may be negative (a rectangle drawn leftwards or upwards).
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// {"x","y","w","h"} of the rectangle in its standard form: the minimum
// corner and a size that is never negative.
json::Object rectJSON(const Rect& rect);

}  // namespace nrv::recorder
