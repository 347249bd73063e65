#include "mask_filter/segmenter.h"

namespace nrv::mask {

namespace {

FilterError filterError(const SegmentationError& e) {
  if (e.noMask()) return FilterError::noMask();
  return {e.domain(), e.code(), e.description()};
}

SelfieSegmenter load(const std::filesystem::path& model) {
  try {
    // One thread: the filter reads, segments and writes strictly one after
    // another, and the camera pipeline shares the machine with the recording.
    return SelfieSegmenter(ChannelOrder::rgba, 1, model);
  } catch (const SegmentationError& e) {
    throw filterError(e);
  }
}

}  // namespace

Segmenter::Segmenter(FrameSize size, const std::filesystem::path& model) : size_(size), network_(load(model)) {}

void Segmenter::segment(std::span<const uint8_t> frame, std::span<uint8_t> mask) {
  try {
    network_.segment(frame.data(), size_.width, size_.height, static_cast<size_t>(size_.width) * 4, mask.data());
  } catch (const SegmentationError& e) {
    throw filterError(e);
  }
}

}  // namespace nrv::mask
