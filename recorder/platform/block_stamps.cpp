#include "recorder/platform/block_stamps.h"

#include <algorithm>
#include <cmath>

namespace nrv::recorder {

void BlockStamps::measured(int64_t frame, double host) {
  if (!std::isfinite(host)) return;
  const double origin = host - static_cast<double>(frame) / rate_;
  // The first measurements of a stream may be stale (made before it ran):
  // until kSettling of them are in, the latest places the stamps, also when
  // a read placed them before any came.
  if (!target_ || measurements_ < kSettling) {
    ++measurements_;
    target_ = origin;
    averaged_ = 1;
    return;
  }
  const double difference = origin - *target_;
  if (std::fabs(difference) <= kFar) {
    farSince_.reset();
    averaged_ = std::min(averaged_ + 1, kAveraged);
    *target_ += difference / static_cast<double>(averaged_);
    return;
  }
  if (!farSince_) {
    farSince_ = host;
  } else if (host - *farSince_ >= kRestartAfter) {
    farSince_.reset();
    target_ = origin;
    averaged_ = 1;
  }
}

void BlockStamps::read(int64_t end, double readAt) {
  if (std::isfinite(readAt)) bound_ = readAt - static_cast<double>(end) / rate_;
}

double BlockStamps::next(size_t frames) {
  // Without measurements the first read places frame 0, and the stamps stay
  // there until a read says they cannot.
  if (!target_ && bound_) target_ = bound_;
  double offset = target_.value_or(0);
  // Frames were recorded by the time they were read: a backlog ends there,
  // and the measurements may not carry the stamps past it.
  if (bound_ && offset > *bound_) {
    offset = *bound_;
    target_ = offset;
  }
  const double stamp = offset + static_cast<double>(frames_) / rate_;
  frames_ += static_cast<int64_t>(frames);
  return stamp;
}

}  // namespace nrv::recorder
