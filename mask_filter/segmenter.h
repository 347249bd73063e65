// Person segmentation of the filter's frames: the shared selfie segmenter
// (common/segmentation) for RGBA frames of one size, its failures reported
// as the filter's errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/segmentation/selfie_segmenter.h"
#include "mask_filter/mask_filter.h"

namespace nrv::mask {

// The network's fixed input and output side, in pixels.
inline constexpr int kModelSide = kSelfieModelSide;

// The converted model in the data folder.
inline std::filesystem::path defaultModelPath() { return selfieModelPath(); }

class Segmenter {
 public:
  // Loads the network for frames of `size`; the network and every buffer are
  // made here once for the whole run. Throws FilterError when the model file
  // is missing or cannot be loaded.
  explicit Segmenter(FrameSize size, const std::filesystem::path& model = defaultModelPath());

  // One RGBA frame (size.frameBytes()) to its mask (size.maskBytes()): the
  // frame scaled to the network's input, the network's foreground probability
  // as 8-bit grey at the network's resolution, scaled back to the frame size.
  // No threshold, no blur, nothing carried from frame to frame.
  void segment(std::span<const uint8_t> frame, std::span<uint8_t> mask);

 private:
  FrameSize size_;
  SelfieSegmenter network_;
};

}  // namespace nrv::mask
