// Speech gates: classifier rows turned into per-frame masks, and masks into runs.
//
// A frame is 480 samples (10 ms at 48 kHz), so a time t in seconds falls in
// frame t * 100. Rows whose times are not finite, or whose times in frames do
// not fit comfortably in 64 bits, mark nothing and take no part in the gates.
#pragma once

#include <cstdint>
#include <vector>

#include "nrv_voice/dsp/speech_classifier.h"

namespace nrv::voice {

// A maximal stretch of equal mask values: frames start ..< end.
struct Run {
  int64_t start = 0;
  int64_t end = 0;
  bool value = false;

  bool operator==(const Run&) const = default;
};

using Mask = std::vector<bool>;

// The runs of a mask, in order; they cover it exactly.
std::vector<Run> runs(const Mask& mask);

// The frames treated as speech: rows with speech >= 0.25, plus rows with
// near >= 0.35 that start within 1.5 s of a speech row's start or end, with
// every false gap of fewer than 300 frames filled.
Mask speechGate(const std::vector<GateRow>& rows, int64_t frames);

// The frames pause skipping must not cut into: every speech or near-speech
// row widened by `pad` frames on both sides.
Mask padGate(const std::vector<GateRow>& rows, int64_t frames, int64_t pad);

}  // namespace nrv::voice
