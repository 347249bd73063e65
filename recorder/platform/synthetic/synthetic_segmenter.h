// A person segmenter for tests: cheap and deterministic, the person is
// wherever the picture is bright. It can be made slow or failing.
#pragma once

#include <cstdint>
#include <optional>

#include "recorder/platform/person_segmenter.h"

namespace nrv::recorder {

class SyntheticSegmenter final : public PersonSegmenter {
 public:
  struct Settings {
    double delay = 0;                 // wall seconds each call takes
    std::optional<int64_t> failFrom;  // calls from this one on (0-based) fail
  };

  SyntheticSegmenter() = default;
  explicit SyntheticSegmenter(Settings settings) : settings_(settings) {}

  // 255 where a pixel's mean of blue, green and red is at least 128.
  bool segment(const PixelBuffer& frame, int width, int height, std::vector<uint8_t>& mask) override;
  std::string device() const override { return "synthetic"; }
  std::string method() const override { return "synthetic"; }

 private:
  Settings settings_;
  int64_t calls_ = 0;
};

}  // namespace nrv::recorder
