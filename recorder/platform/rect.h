// A rectangle in points or pixels, as the platform reports it.
#pragma once

namespace nrv::recorder {

// Origin and size; the size may be negative (a rectangle drawn leftwards or
// upwards). Global screen points have their origin at the top-left corner of
// the main display.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

}  // namespace nrv::recorder
