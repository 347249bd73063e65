// Person segmentation for the live matte: the selfie segmentation network
// on OpenCV's DNN module (the segmenter mask-filter uses too), on the CPU.
#pragma once

#include <filesystem>

#include "common/segmentation/selfie_segmenter.h"
#include "recorder/platform/person_segmenter.h"

namespace nrv::recorder {

class SelfiePersonSegmenter final : public PersonSegmenter {
 public:
  static constexpr char kMethod[] = "selfie-segmentation";
  // OpenCV's threads in the recorder: two keep one segmentation well inside
  // a frame's 33 ms and leave the rest of the machine to the recording.
  static constexpr int kThreads = 2;

  // Loads the model; throws SegmentationError when it is missing or broken.
  explicit SelfiePersonSegmenter(const std::filesystem::path& model = selfieModelPath());

  // False, after one line on standard error naming why, when the network
  // fails; the frame must be BGRA of that size.
  bool segment(const PixelBuffer& frame, int width, int height, std::vector<uint8_t>& mask) override;
  std::string device() const override { return "cpu"; }
  std::string method() const override { return kMethod; }

 private:
  SelfieSegmenter network_;
};

}  // namespace nrv::recorder
