// The pictures the synthetic sources draw: a still background with a bar
// that moves a step each frame and the frame's number written as a strip of
// black and white cells, large enough to survive scaling and H.264.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "recorder/platform/sample.h"

namespace nrv::recorder {

// Background colours of the synthetic sources, so that pictures of
// different sources are told apart.
enum class PatternTint { screen, window, camera, phone };

// Draws the pictures of one source at one size.
class TestPattern {
 public:
  TestPattern(int width, int height, PatternTint tint);

  // Picture number `index` (BGRA, rows packed). Like a capture platform's
  // buffer pool, a picture's memory is used again once nothing holds it any
  // more, and only what changed is drawn again; it never changes while held.
  // Callable from one thread at a time.
  std::shared_ptr<const PixelBuffer> draw(int64_t index) const;

 private:
  // A picture nothing holds any more, and where its bar is.
  struct Spare {
    std::unique_ptr<PixelBuffer> picture;
    int barX = 0;
  };
  struct Pool {
    std::mutex mutex;
    std::vector<Spare> spares;
  };
  std::shared_ptr<const PixelBuffer> background_;
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
};

// The frame number written into a picture of TestPattern, read back from a
// BGRA picture of the same size or a scaled copy of it (the strip's cells
// are read at their centres, so the copy must keep the aspect ratio and
// have no border); nothing when the picture carries no strip.
std::optional<int64_t> readFrameNumber(const PixelBuffer& picture);

}  // namespace nrv::recorder
