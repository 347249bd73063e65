// Rectangles in the recorder's output lines.
#pragma once

#include "common/json_writer.h"
#include "recorder/platform/rect.h"

namespace nrv::recorder {

// {"x","y","w","h"} of the rectangle in its standard form: the minimum
// corner and a size that is never negative.
json::Object rectJSON(const Rect& rect);

}  // namespace nrv::recorder
