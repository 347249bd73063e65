// The speech plan: after the first pass has measured both takes, one gain that
// puts the original's peak at -6 dBFS, the restored take's level per 10 ms
// frame at that gain, and the plan mask, the frames whose restored sound goes
// into the clear voice. A frame is kept when the speech gate says speech and
// the frame is loud, or lies within 300 ms of loud frames, against a quiet
// threshold that follows the recording's own level, 15 s at a time. Frames
// that pause skipping removes are never kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nrv_voice/dsp/speech_gate.h"

namespace nrv::voice::clear_chain {

// 10 ms frames of 480 samples.
inline constexpr int64_t kFrameSamples = 480;

// The level below which a frame counts as quiet: 30 dB under the median of
// the levels within 20 dB of the loudest, kept within [-75, -45]; -60 for an
// empty list. NaN levels never count.
float quietThreshold(std::span<const float> levels);

// The plan mask before pause skipping, as long as the shorter of `levels` and
// `gate`. With `peaks` (frame peak levels, at least levels.size() of them)
// the threshold is set per 15 s segment, up to 24 dB more leniently for
// segments that peak under the loudest one.
Mask speechPlan(std::span<const float> levels, const Mask& gate,
                std::optional<std::span<const float>> peaks);

// Everything the later passes take from the first one.
struct SpeechPlan {
  float gain = 1.0f;
  std::vector<double> energies;   // sum of x^2 of the restored take per frame
  std::vector<float> levels;      // dB, restored take at `gain`, mean power per frame
  std::vector<float> peakLevels;  // dB, original take at `gain`, peak per frame
  Mask gate;                      // speechGate of the classifier rows
  Mask mask;                      // kept frames, pause skipping applied
  double kept = 0.0;              // true frames of `mask` / frame count
};

// peak: the original's largest |x| over the whole take; framePeaks and
// energies: one value per frame (equal lengths, the frame count F); gate:
// F values; pauseSkip: may be shorter or longer than F (only its first F
// values count, missing ones are not skipped).
SpeechPlan planSpeech(float peak, std::span<const float> framePeaks, std::vector<double> energies,
                      Mask gate, const Mask& pauseSkip);

}  // namespace nrv::voice::clear_chain
