/*
 * Passes hand-fed events to a registered sink, on the feeding thread, while the tap runs and the
 * event's type is observed; one mutex guards the state that start(), stop() and the test's calls
 * share.
 */
#include "recorder/platform/synthetic/synthetic_input_tap.h"

#include <algorithm>

namespace nrv::recorder {

bool SyntheticInputTap::start(const std::vector<InputEventType>& types, Sink sink) {
  if (!available_) return false;
  std::lock_guard lock(mutex_);
  types_ = types;
  sink_ = std::move(sink);
  running_ = true;
  return true;
}

void SyntheticInputTap::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  sink_ = nullptr;
}

bool SyntheticInputTap::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool SyntheticInputTap::feed(const InputEvent& event) {
  Sink sink;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || std::find(types_.begin(), types_.end(), event.type) == types_.end()) return false;
    // The sink is copied so that it runs with the mutex released: a sink that calls stop() or
    // windowBounds() would otherwise lock the same non-recursive mutex twice.
    sink = sink_;
  }
  sink(event);
  return true;
}

void SyntheticInputTap::setWindowBounds(uint32_t window, std::optional<Rect> bounds) {
  std::lock_guard lock(mutex_);
  if (bounds) {
    windows_[window] = *bounds;
  } else {
    windows_.erase(window);
  }
}

std::optional<Rect> SyntheticInputTap::windowBounds(uint32_t window) {
  std::lock_guard lock(mutex_);
  ++windowQueries_;
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

}  // namespace nrv::recorder
