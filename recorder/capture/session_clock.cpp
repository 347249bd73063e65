#include "recorder/capture/session_clock.h"

#include "recorder/capture/recorder_error.h"

namespace nrv::recorder {

namespace {

// Below 0, or not a number, becomes 0.
double atLeastZero(double seconds) { return seconds >= 0 ? seconds : 0; }

}  // namespace

void SessionClock::start(double host) {
  if (!origin_) origin_ = host;
}

std::optional<double> SessionClock::time(double host) const {
  if (!origin_ || pausedAt_) return std::nullopt;
  if (!(host >= *origin_)) return std::nullopt;
  // Pauses close in time order, so the latest one refuses every sample stamped
  // before its end, late samples from inside an earlier pause included.
  if (!pauses_.empty() && pauses_.back().endMs > (host - *origin_) * 1000) return std::nullopt;
  return atLeastZero(host - *origin_ - removed_);
}

void SessionClock::pause(double host) {
  if (!origin_ || pausedAt_) throw RecorderError(RecorderErrorCode::invalidState, "Recording is not ready to pause.");
  pausedAt_ = host;
}

void SessionClock::resume(double host) {
  if (!origin_ || !pausedAt_) throw RecorderError(RecorderErrorCode::invalidState, "Recording is not paused.");
  // Both ends are measured from the origin on the host axis: earlier pauses
  // are not subtracted.
  pauses_.push_back({(*pausedAt_ - *origin_) * 1000, (host - *origin_) * 1000});
  removed_ += host - *pausedAt_;
  pausedAt_.reset();
}

double SessionClock::position(double host) const {
  if (!origin_) return 0;
  return atLeastZero(pausedAt_.value_or(host) - *origin_ - removed_);
}

}  // namespace nrv::recorder
