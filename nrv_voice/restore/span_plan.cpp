/*
 * Scans the gate once from the front, turning runs of speech frames into widened sample spans,
 * then cuts the pause runs out of them. While the take grows, the scan leaves out the newest
 * frames, and a span whose following gap is not yet fully seen gets no end and stops the scan.
 */
#include "nrv_voice/restore/span_plan.h"

#include <algorithm>

namespace nrv::voice::SpanPlan {
namespace {

constexpr int64_t kFrame = 480;
constexpr int64_t kLongestGap = 199;  // false frames still inside one span
constexpr int64_t kMargin = 50;       // frames of widening on each side
constexpr int64_t kUnsettled = 450;   // frames at the end of a growing gate
// kUnsettled plus kMargin: speech at the first unsettled frame would widen its span back by 50
// frames.
constexpr int64_t kHorizonLag = 500;  // frames

}  // namespace

Plan planSpans(const Mask& gate, std::optional<int64_t> end, const Mask& skips) {
  const int64_t n = static_cast<int64_t>(gate.size());
  const bool growing = !end.has_value();
  const int64_t b = growing ? std::max<int64_t>(0, n - kUnsettled) : n;
  Plan plan;
  plan.horizon = growing ? std::max<int64_t>(0, n - kHorizonLag) * kFrame : *end;
  if (b == 0) {
    plan.spans = cutSpans({}, skips, 0);
    return plan;
  }
  std::vector<Span> spans;
  for (int64_t i = 0; i < b;) {
    if (!gate[static_cast<size_t>(i)]) {
      ++i;
      continue;
    }
    int64_t f = i;  // last speech frame of the span
    for (bool extended = true; extended;) {
      extended = false;
      // From f = 100 the search reaches frame 300, so 199 silent frames are bridged and 200 split
      // the span.
      for (int64_t g = f + 1; g <= f + kLongestGap + 1 && g < b; ++g) {
        if (gate[static_cast<size_t>(g)]) {
          f = g;
          extended = true;
          break;
        }
      }
    }
    const int64_t start = std::max<int64_t>(0, (i - kMargin) * kFrame);
    const int64_t minEnd = (f + kMargin + 1) * kFrame;
    // With f = 100, frames up to 300 must lie below b, so b = 301 is the first to settle the span.
    if (growing && b < f + kLongestGap + 2) {
      // The gap after the last speech frame is not settled yet.
      spans.push_back({start, std::nullopt, minEnd});
      plan.horizon = std::max<int64_t>(0, b - kMargin) * kFrame;
      break;
    }
    spans.push_back({start, growing ? minEnd : std::min(minEnd, *end), minEnd});
    i = f + 1;
  }
  plan.spans = cutSpans(spans, skips, b);
  return plan;
}

std::vector<Span> cutSpans(const std::vector<Span>& spans, const Mask& skips, int64_t limit) {
  if (std::find(skips.begin(), skips.end(), true) == skips.end()) return spans;
  std::vector<std::pair<int64_t, int64_t>> pauses;  // sample runs
  const int64_t m = std::min<int64_t>(limit, static_cast<int64_t>(skips.size()));
  for (int64_t j = 0; j < m;) {
    if (!skips[static_cast<size_t>(j)]) {
      ++j;
      continue;
    }
    int64_t k = j;
    while (k < m && skips[static_cast<size_t>(k)]) ++k;
    pauses.emplace_back(j * kFrame, k * kFrame);
    j = k;
  }
  std::vector<Span> out;
  for (const Span& span : spans) {
    int64_t e = span.start;
    for (const auto& [p0, p1] : pauses) {
      const bool overlaps = span.end ? (e < p1 && p0 < *span.end) : e < p1;
      if (!overlaps) continue;
      // An open span from 0 with a pause from 4800 to 9600 yields a closed 0 to 4800 and an open
      // rest from 9600.
      if (e < p0) out.push_back({e, p0, p0});
      e = std::max(e, p1);
    }
    // A pause may reach past the old minEnd, which must not fall before the new start.
    if (!span.end || e < *span.end) out.push_back({e, span.end, std::max(span.minEnd, e)});
  }
  return out;
}

}  // namespace nrv::voice::SpanPlan
