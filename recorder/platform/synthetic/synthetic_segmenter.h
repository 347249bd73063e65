// A person segmenter for tests: cheap and deterministic, the person is
// wherever the picture is bright.
#pragma once

#include "recorder/platform/person_segmenter.h"

namespace nrv::recorder {

class SyntheticSegmenter final : public PersonSegmenter {
 public:
  // 255 where a pixel's mean of blue, green and red is at least 128.
  bool segment(const PixelBuffer& frame, int width, int height, std::vector<uint8_t>& mask) override;
  std::string device() const override { return "synthetic"; }
};

}  // namespace nrv::recorder
