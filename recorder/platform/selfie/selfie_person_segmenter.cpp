/*
 * Runs the segmentation network over a BGRA frame whose size and row layout have been checked, and
 * turns a SegmentationError into a logged false.
 */
#include "recorder/platform/selfie/selfie_person_segmenter.h"

#include <unistd.h>

#include "common/io.h"

namespace nrv::recorder {

SelfiePersonSegmenter::SelfiePersonSegmenter(const std::filesystem::path& model)
    : network_(ChannelOrder::bgra, kThreads, model) {}

bool SelfiePersonSegmenter::segment(const PixelBuffer& frame, int width, int height, std::vector<uint8_t>& mask) {
  if (width < 1 || height < 1 || frame.width != width || frame.height != height ||
      frame.pixelFormat != PixelBuffer::kBGRA || frame.bytesPerRow < static_cast<size_t>(width) * 4 ||
      frame.size() < frame.bytesPerRow * static_cast<size_t>(height)) {
    return false;
  }
  // One byte per pixel. A frame rejected above leaves the mask untouched, but after a network
  // failure it has been resized and its contents mean nothing.
  mask.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  try {
    network_.segment(frame.data(), width, height, frame.bytesPerRow, mask.data());
    return true;
  } catch (const SegmentationError& e) {
    writeFully(STDERR_FILENO, std::string("person segmentation failed: ") + e.what() + "\n");
    return false;
  }
}

}  // namespace nrv::recorder
