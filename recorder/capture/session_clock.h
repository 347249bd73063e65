// The recorder's one clock, and the session time derived from it.
//
// Three time axes:
//  - host time: seconds of hostSeconds(); stamps of captured samples and input
//    events, mute and camera-off switching, the preview's rate limit;
//  - session time: seconds of recorded material since `origin`, paused time cut
//    out, never below 0; the timing of every sample written;
//  - milliseconds since origin with paused time NOT cut out: the spans of
//    pauses, mutes and camera-off.
//
// The clock has no lock: the controller uses it only on its samples queue.
#pragma once

#include <optional>
#include <vector>

#include "recorder/platform/host_clock.h"

namespace nrv::recorder {

class SessionClock {
 public:
  // A closed pause, in milliseconds since origin on the host axis.
  struct Pause {
    double startMs = 0;
    double endMs = 0;
  };

  SessionClock() = default;

  // Sets the origin; the first call wins.
  void start(double host);

  // The session time of a sample or event stamped `host`, or nothing when it
  // must be dropped: before the start, during a pause, before the origin, or
  // before the end of the latest pause (a late sample).
  std::optional<double> time(double host) const;

  // Throw RecorderError "invalid-state" and change nothing when the clock is
  // not running (pause) or not paused (resume).
  void pause(double host);
  void resume(double host);

  // The session time for replies and events; stays at the pause's start while
  // paused, 0 before the start.
  double position(double host) const;

  const std::optional<double>& origin() const { return origin_; }
  const std::optional<double>& pausedAt() const { return pausedAt_; }
  const std::vector<Pause>& pauses() const { return pauses_; }
  // Total seconds of all closed pauses.
  double removed() const { return removed_; }

  // Recorded length in session seconds. The clock never changes it: the
  // controller raises it as writers accept samples and settles it at stop.
  double duration() const { return duration_; }
  void setDuration(double seconds) { duration_ = seconds; }

 private:
  std::optional<double> origin_;
  std::optional<double> pausedAt_;
  std::vector<Pause> pauses_;
  double removed_ = 0;
  double duration_ = 0;
};

}  // namespace nrv::recorder
