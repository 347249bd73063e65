// The platform boundary for finding the person in a camera picture.
//
// Backends: the selfie segmentation network on OpenCV, synthetic/ for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recorder/platform/sample.h"

namespace nrv::recorder {

class PersonSegmenter {
 public:
  virtual ~PersonSegmenter() = default;

  // The person mask of a BGRA frame at `width` x `height`: one byte a pixel,
  // rows packed, 255 where the person is. False when it failed.
  virtual bool segment(const PixelBuffer& frame, int width, int height, std::vector<uint8_t>& mask) = 0;

  // What did the work ("cpu", ...), for the recorder's summary line.
  virtual std::string device() const = 0;
  // The segmenter itself, as the manifest names it.
  virtual std::string method() const = 0;
};

// Makes a segmenter; throws when its model cannot be loaded.
using SegmenterFactory = std::function<std::unique_ptr<PersonSegmenter>()>;

}  // namespace nrv::recorder
