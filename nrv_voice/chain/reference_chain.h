// The reference chain: the clean-up chain computed offline over whole sample
// arrays held in memory. The same stages in the same order as the streamed
// chain (plan mask, sibilance restoration, tilt equaliser, mud equaliser,
// level riding, de-esser, high-pass, 4 kHz dip, limiter), but every stage
// processes the complete signal at once with the whole-array toolkit instead
// of the streaming blocks. No pause skipping, no room tone, no finiteness
// check. The check command runs it beside the streamed chain (without room
// tone) over the same takes and compares the two outputs: they agree up to
// float rounding.
//
// Memory grows linearly with the take: several whole-signal lists are alive
// at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nrv_voice/dsp/speech_classifier.h"

namespace nrv::voice::clear_chain {

struct ReferenceChainResult {
  std::vector<float> samples;    // the clear voice: original.size() samples within [-1, 1]
  double kept = 0.0;             // planned frames / all frames
  int64_t sibilanceFrames = 0;   // transform frames flagged as lost sibilance; 0 when nothing was kept
  std::vector<double> eqTiltDb;  // 25 band gains, 0 at 1 kHz; empty when nothing was kept or loud
  double seconds = 0.0;          // wall-clock time of the call up to the end of the limiter
};

// original: the take as recorded; restored: the restored take, sample-aligned
// (may be shorter or longer); rows: the speech classifier's rows. Never
// fails: fewer than 24 000 common samples give silence (and seconds 0); the
// samples past the restored take's end are 0. Samples are not checked for
// finiteness: the final clamp to [-1, 1] ignores a NaN operand, so a NaN comes
// out as 1, +infinity as 1 and -infinity as -1.
ReferenceChainResult referenceChain(std::span<const float> original, std::span<const float> restored,
                                    const std::vector<GateRow>& rows);

// The whole-array stages of the signal path, in order.

struct SibilanceRestored {
  std::vector<float> samples;
  int64_t frames = 0;  // flagged transform frames
};

// Where `original` carries sibilance that `processed` (just as long) lost, the
// twelve-band fill from a NormalNoise of `seed`, added band after band.
SibilanceRestored restoreSibilance(std::span<const float> original, std::vector<float> processed,
                                   uint64_t seed);

struct TiltMatched {
  std::vector<float> samples;
  std::vector<double> eqTiltDb;  // empty (and the samples unchanged) when no frame was loud enough
};

// The tilt equaliser planned from the signal's own third-octave spectrum over
// the frames within withinDb of the loudest, and applied.
TiltMatched matchTilt(std::vector<float> x, double withinDb, double strength);

// The slow level-riding gain planned from the signal's 480-sample frames and
// applied through a 480-sample moving mean.
std::vector<float> rideLevel(std::vector<float> x);

}  // namespace nrv::voice::clear_chain
