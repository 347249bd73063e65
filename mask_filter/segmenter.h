// Person segmentation of camera frames: the selfie segmentation network
// (converted by scripts/models/selfie-segmentation.sh) run by OpenCV's DNN
// module on one thread, with OpenCV's image scaling around it.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cstdint>
#include <filesystem>
#include <span>

#include "mask_filter/mask_filter.h"

namespace nrv::mask {

// The network's fixed input and output side, in pixels.
inline constexpr int kModelSide = 256;

// The converted model in the data folder.
std::filesystem::path defaultModelPath();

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
  cv::dnn::Net net_;
  cv::Mat small_;      // the frame at the network's side, RGBA
  cv::Mat input_;      // 1 x 3 x side x side, RGB in 0..1
  cv::Mat output_;     // the network's probabilities
  cv::Mat smallMask_;  // 8-bit, at the network's side
};

}  // namespace nrv::mask
