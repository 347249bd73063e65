// Resizing a captured picture, for the small images the recorder sends to the
// desktop application (window thumbnails, the phone preview).
#pragma once

#include <memory>

#include "recorder/platform/sample.h"

namespace nrv::recorder {

struct PixelSize {
  int width = 0;
  int height = 0;
};

// Whether `picture` is BGRA of a positive size whose rows fit its bytes.
bool wellFormedBGRA(const PixelBuffer& picture);

// `picture` resized to `width` x `height` (area averaging when it shrinks),
// BGRA with packed rows, alpha kept; null when `picture` is not well-formed
// BGRA or the size is not positive. Safe on any thread.
std::shared_ptr<PixelBuffer> scaledPicture(const PixelBuffer& picture, int width, int height);

}  // namespace nrv::recorder
