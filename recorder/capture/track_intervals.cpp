/*
 * Records when something was on, in host seconds, as completed intervals plus at most one still
 * open. set opens and closes them, contains looks up one stamp, and spans converts them to
 * milliseconds since the origin.
 */
#include "recorder/capture/track_intervals.h"

#include <algorithm>

namespace nrv::recorder {

void TrackIntervals::set(bool on, double at) {
  if (on == active()) return;
  if (on) {
    opened_ = at;
    return;
  }
  if (at > *opened_) completed_.emplace_back(*opened_, at);
  opened_.reset();
}

bool TrackIntervals::contains(double host) const {
  if (opened_ && host >= *opened_) return true;
  // The newest intervals are the likeliest to hold a sample.
  for (auto it = completed_.rbegin(); it != completed_.rend(); ++it) {
    // The end is excluded: a sample stamped exactly at switch-off is outside.
    if (it->first <= host && host < it->second) return true;
  }
  return false;
}

std::vector<TrackIntervals::Span> TrackIntervals::spans(std::optional<double> origin, double end) const {
  std::vector<Span> out;
  if (!origin) return out;
  auto add = [&](double start, double stop) {
    double s = std::max(start, *origin);
    double e = std::min(stop, end);
    // With origin 100 and end 110, an interval from 98 to 103 becomes 0 to 3000.
    if (e > s) out.push_back({(s - *origin) * 1000, (e - *origin) * 1000});
  };
  for (const auto& [start, stop] : completed_) add(start, stop);
  if (opened_) add(*opened_, end);
  return out;
}

}  // namespace nrv::recorder
