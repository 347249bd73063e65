/*
 * Builds frame masks from classifier rows and splits masks into runs. speechGate() makes three
 * passes over one mask: it marks speech rows and gathers their edges, admits near-speech rows
 * close to such an edge, then fills short gaps found by runs(). padGate() marks both kinds of row
 * without the closeness test. Both rely on rowFrames() to reject unusable times and on mark() to
 * clip to the mask.
 */
#include "nrv_voice/dsp/speech_gate.h"

#include <algorithm>
#include <cmath>

namespace nrv::voice {
namespace {

constexpr double kSpeech = 0.25;
constexpr double kNear = 0.35;
constexpr double kNearReach = 1.5;       // seconds
constexpr int64_t kShortestGap = 300;    // frames
// Frame numbers beyond this (2^62, far past any take) would overflow once padded.
constexpr double kFrameLimit = 4611686018427387904.0;

struct Frames {
  int64_t a, b;
};

// The row's frames, truncated toward zero; false for rows without usable times.
bool rowFrames(const GateRow& row, Frames& out) {
  const double a = row.start * 100.0;
  const double b = (row.start + row.dur) * 100.0;
  if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a) >= kFrameLimit || std::fabs(b) >= kFrameLimit) {
    return false;
  }
  // A row at 0.24375 s lasting 0.975 s gives 24.375 and 121.875, hence frames 24 ..< 121. The
  // range test comes first because casting an out-of-range double is undefined.
  out = {static_cast<int64_t>(a), static_cast<int64_t>(b)};
  return true;
}

void mark(Mask& mask, int64_t a, int64_t b) {
  const int64_t n = static_cast<int64_t>(mask.size());
  for (int64_t f = std::max<int64_t>(a, 0); f < std::min(b, n); ++f) mask[static_cast<size_t>(f)] = true;
}

// Whether a sorted list holds a value in [t - reach, t + reach].
bool near(const std::vector<double>& sorted, double t) {
  // The first value not below t - reach decides: if it lies too far right, so do the rest. For t =
  // 10 and the list 8.0, 11.2 the search passes 8.0 (below 8.5) and accepts 11.2 (within 11.5).
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), t - kNearReach);
  return it != sorted.end() && *it <= t + kNearReach;
}

}  // namespace

std::vector<Run> runs(const Mask& mask) {
  std::vector<Run> out;
  const int64_t n = static_cast<int64_t>(mask.size());
  for (int64_t start = 0; start < n;) {
    const bool value = mask[static_cast<size_t>(start)];
    int64_t end = start + 1;
    while (end < n && mask[static_cast<size_t>(end)] == value) ++end;
    out.push_back({start, end, value});
    start = end;
  }
  return out;
}

Mask speechGate(const std::vector<GateRow>& rows, int64_t frames) {
  Mask mask(static_cast<size_t>(std::max<int64_t>(frames, 0)), false);
  std::vector<double> starts, ends;
  Frames f;
  for (const GateRow& row : rows) {
    if (row.speech >= kSpeech && rowFrames(row, f)) {
      mark(mask, f.a, f.b);
      starts.push_back(row.start);
      ends.push_back(row.start + row.dur);
    }
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  // The edge lists no longer grow here, so an admitted near-speech row cannot draw in another one.
  for (const GateRow& row : rows) {
    if (row.near >= kNear && rowFrames(row, f) && (near(starts, row.start) || near(ends, row.start))) {
      mark(mask, f.a, f.b);
    }
  }
  // runs() returns its own list, so marking does not disturb the loop. A gap of 299 frames is
  // filled and one of 300 stays; gaps touching either end of the mask count as well.
  for (const Run& run : runs(mask)) {
    if (!run.value && run.end - run.start < kShortestGap) mark(mask, run.start, run.end);
  }
  return mask;
}

Mask padGate(const std::vector<GateRow>& rows, int64_t frames, int64_t pad) {
  Mask mask(static_cast<size_t>(std::max<int64_t>(frames, 0)), false);
  Frames f;
  for (const GateRow& row : rows) {
    // With a pad of 30, frames 24 ..< 121 widen to -6 ..< 151, which mark() cuts to 0 ..< 151.
    if ((row.speech >= kSpeech || row.near >= kNear) && rowFrames(row, f)) mark(mask, f.a - pad, f.b + pad);
  }
  return mask;
}

}  // namespace nrv::voice
