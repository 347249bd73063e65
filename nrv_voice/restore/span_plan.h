// Which stretches of the take the network restores.
//
// From the speech gate (one flag per frame of 480 samples) the plan forms
// speech spans in samples: runs of speech joined across gaps shorter than 2 s,
// widened by 0.5 s on both sides. While the take still grows, the last 4.5 s
// of the gate are unsettled: a span that may still continue there stays open,
// and silence is settled only up to 5 s before the gate's end. Long pauses of
// the pause mask are then cut out of the spans. The plan is a pure function
// of its inputs, so the restorer can replan from scratch on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nrv_voice/dsp/speech_gate.h"

namespace nrv::voice::SpanPlan {

struct Span {
  int64_t start = 0;           // first sample
  std::optional<int64_t> end;  // sample after the span; none while it may still grow
  int64_t minEnd = 0;          // the span reaches at least this sample

  bool operator==(const Span&) const = default;
};

struct Plan {
  std::vector<Span> spans;  // in increasing order
  int64_t horizon = 0;      // silence outside the spans is settled up to this sample
};

// `end` is the final take length in samples, none while the take grows;
// `skips` is the pause mask (possibly empty).
Plan planSpans(const Mask& gate, std::optional<int64_t> end, const Mask& skips);

// The spans with the pause runs among frames 0 ..< limit cut out; unchanged
// when the pause mask has no true frame at all.
std::vector<Span> cutSpans(const std::vector<Span>& spans, const Mask& skips, int64_t limit);

}  // namespace nrv::voice::SpanPlan
