/*
 * Normalises a rectangle while turning it into JSON: x 10 with width -4 becomes x 6, w 4.
 */
#include "recorder/capture/geometry.h"

#include <cmath>

namespace nrv::recorder {

json::Object rectJSON(const Rect& rect) {
  const double x = rect.width < 0 ? rect.x + rect.width : rect.x;
  const double y = rect.height < 0 ? rect.y + rect.height : rect.y;
  return {{"x", x}, {"y", y}, {"w", std::fabs(rect.width)}, {"h", std::fabs(rect.height)}};
}

}  // namespace nrv::recorder
