// Person segmentation of camera pictures, shared by mask-filter and the
// recorder's live matte: the selfie segmentation network (converted by
// scripts/models/selfie-segmentation.sh) run by OpenCV's DNN module, with
// OpenCV's image scaling around it.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

namespace nrv {

// The network's fixed input and output side, in pixels.
inline constexpr int kSelfieModelSide = 256;

// The converted model in the data folder.
std::filesystem::path selfieModelPath();

// A failure of loading or running the network: a domain ("POSIX" with an
// errno, "OpenCV" with OpenCV's code) and a description; `noMask` when the
// network ran but gave no mask.
class SegmentationError : public std::exception {
 public:
  SegmentationError(std::string domain, long code, std::string description, bool noMask = false)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)), noMask_(noMask) {}

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const std::string& description() const { return description_; }
  bool noMask() const { return noMask_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  long code_;
  std::string description_;
  bool noMask_;
};

// Byte order of a picture's four channels.
enum class ChannelOrder { rgba, bgra };

class SelfieSegmenter {
 public:
  // Loads the network; it and its buffers are made once for the whole run.
  // OpenCV's threads for the whole process become `threads`. Throws
  // SegmentationError when the model file is missing or cannot be loaded.
  SelfieSegmenter(ChannelOrder order, int threads, const std::filesystem::path& model = selfieModelPath());

  // One picture of four bytes a pixel (rows `bytesPerRow` apart) to its mask
  // (width x height bytes, rows packed): the picture scaled to the network's
  // input, the network's foreground probability as 8-bit grey at the
  // network's resolution, scaled back to the picture's size. No threshold,
  // no blur, nothing carried from picture to picture. Throws
  // SegmentationError.
  void segment(const uint8_t* picture, int width, int height, size_t bytesPerRow, uint8_t* mask);

 private:
  ChannelOrder order_;
  cv::dnn::Net net_;
  cv::Mat small_;      // the picture at the network's side, four channels
  cv::Mat input_;      // 1 x 3 x side x side, RGB in 0..1
  cv::Mat output_;     // the network's probabilities
  cv::Mat smallMask_;  // 8-bit, at the network's side
};

}  // namespace nrv
