// When the microphone was muted or the camera off, on the host-time axis.
//
// The recording goes on while a switch is on; every microphone or camera
// sample stamped inside an interval is replaced by silence or a black picture
// (TrackRedactor), and the intervals go into the manifest as spans. Not
// thread-safe: the controller uses it on its samples queue only.
#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace nrv::recorder {

class TrackIntervals {
 public:
  // A span for the manifest: milliseconds since the clock's origin on the
  // host axis (paused time is not removed), the form of the clock's pauses.
  struct Span {
    double startMs = 0;
    double endMs = 0;
  };

  TrackIntervals() = default;

  // Switches on or off at host time `at`. Switching to the current state
  // changes nothing (on twice keeps the first start); an interval of zero or
  // negative length is discarded.
  void set(bool on, double at);

  // Whether a sample stamped `host` falls inside an interval; intervals are
  // half-open, so a sample stamped at an interval's end is outside it.
  bool contains(double host) const;

  // The intervals clipped to [origin, end], an open one closed at `end`;
  // intervals wholly outside disappear. Nothing without an origin.
  std::vector<Span> spans(std::optional<double> origin, double end) const;

  bool active() const { return opened_.has_value(); }
  const std::vector<std::pair<double, double>>& completed() const { return completed_; }
  const std::optional<double>& opened() const { return opened_; }

 private:
  std::vector<std::pair<double, double>> completed_;
  std::optional<double> opened_;
};

}  // namespace nrv::recorder
