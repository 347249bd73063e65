/*
 * Turns a BGRA frame into a mask of the same size by brightness alone, after an optional delay and
 * a failure set by call count.
 */
#include "recorder/platform/synthetic/synthetic_segmenter.h"

#include <chrono>
#include <thread>

namespace nrv::recorder {

bool SyntheticSegmenter::segment(const PixelBuffer& frame, int width, int height, std::vector<uint8_t>& mask) {
  if (settings_.delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(settings_.delay));
  // Calls are counted only when failFrom is set: with 2, calls 0 and 1 go on and the third fails.
  if (settings_.failFrom && calls_++ >= *settings_.failFrom) return false;
  if (width <= 0 || height <= 0 || frame.width != width || frame.height != height ||
      frame.pixelFormat != PixelBuffer::kBGRA || frame.bytesPerRow < static_cast<size_t>(width) * 4 ||
      frame.size() < frame.bytesPerRow * static_cast<size_t>(height)) {
    return false;
  }
  mask.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = frame.data() + static_cast<size_t>(y) * frame.bytesPerRow;
    uint8_t* out = mask.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
    for (int x = 0; x < width; ++x) {
      // Comparing the sum with 384 avoids a rounded mean: 128, 128, 127 gives 383 and stays 0.
      const int sum = row[4 * x] + row[4 * x + 1] + row[4 * x + 2];
      out[x] = sum >= 3 * 128 ? 255 : 0;
    }
  }
  return true;
}

}  // namespace nrv::recorder
