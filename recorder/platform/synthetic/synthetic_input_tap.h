// An input tap for tests: events are fed by hand and delivered on the
// caller's thread; the tap's availability, key permission and window bounds
// are set by the test.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "recorder/platform/input_tap.h"

namespace nrv::recorder {

class SyntheticInputTap final : public InputTap {
 public:
  // `available` false stands for a platform that refuses a tap (Wayland).
  explicit SyntheticInputTap(bool available = true, bool keysAllowed = true)
      : available_(available), keysAllowed_(keysAllowed) {}

  bool canListenKeys() override { return keysAllowed_; }
  bool start(const std::vector<InputEventType>& types, Sink sink) override;
  void stop() override;
  std::optional<Rect> windowBounds(uint32_t window) override;

  // Delivers `event` to the sink when the tap runs and observes its type.
  // Returns whether it was delivered.
  bool feed(const InputEvent& event);

  void setWindowBounds(uint32_t window, std::optional<Rect> bounds);
  bool running() const;
  const std::vector<InputEventType>& observedTypes() const { return types_; }
  int windowQueries() const {
    std::lock_guard lock(mutex_);
    return windowQueries_;
  }

 private:
  const bool available_;
  const bool keysAllowed_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::vector<InputEventType> types_;
  Sink sink_;
  std::map<uint32_t, Rect> windows_;
  int windowQueries_ = 0;
};

}  // namespace nrv::recorder
