// The clean-up chain: turns the original microphone take and the take the
// network restored into the finished clear voice, written to an audio file.
//
// It streams. Neither take is read whole: the restored take is read from start
// to end in blocks of 65 536 samples by each of five passes (analysis,
// sibilance analysis, bands, level planning, final), the original once in full
// and then only around sibilance runs. What is kept between passes is one
// value per 10 ms frame or per transform frame. Each pass regenerates the same
// signal from the takes and the plan made so far (its noise sources seeded
// anew), so later passes see exactly the samples the earlier ones measured.
//
// The final signal path: the restored take at the chain's gain, cut to the
// kept speech with 10 ms ramps, room tone in the gaps, restored sibilance, the
// tilt equaliser, the mud equaliser, the level-riding gain, the de-esser, the
// 70 Hz high-pass, the 4 kHz dip, the look-ahead limiter, the finiteness check,
// clipping to +-1 and the writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/json_writer.h"
#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/audio/take.h"
#include "nrv_voice/chain/dynamic_eq.h"
#include "nrv_voice/chain/filters.h"
#include "nrv_voice/chain/limiter.h"
#include "nrv_voice/chain/sibilance.h"
#include "nrv_voice/chain/source_blocks.h"
#include "nrv_voice/dsp/speech_classifier.h"
#include "nrv_voice/dsp/speech_gate.h"

namespace nrv::voice::clear_chain {

// Whether room tone may be measured and added in the gaps the plan cuts.
enum class RoomTone { off, on };

// Samples per block of every pass.
inline constexpr int64_t kChainBlock = 65536;
// Shorter input is written as silence without running the chain.
inline constexpr int64_t kShortestChain = 24000;

struct Report {
  double kept = 0.0;             // planned frames / all frames, after pause skipping
  int64_t sibilanceFrames = 0;   // transform frames flagged as lost sibilance
  std::vector<double> eqTiltDb;  // 25 band gains, 0 at 1 kHz; empty without a tilt
  double seconds = 0.0;          // wall-clock time of the call
  std::optional<double> roomToneDb;

  bool operator==(const Report&) const = default;
};

// {"kept","sibilanceFrames","eqTiltDb","seconds"[,"roomToneDb"]}.
json::Object reportJSON(const Report& report);
// The inverse; "roomToneDb" may be missing. Throws std::invalid_argument when
// a required key is missing or has the wrong type.
Report reportFromJSON(std::string_view text);

// Runs the chain over [0, count) of both takes (sample-aligned) and writes
// exactly `count` samples to `output` (format from its extension). rows: the
// speech classifier's rows; pauseSkip: frames pause skipping removes (may be
// shorter or longer than the frame count). progress, when given, is called
// after each block of each pass with the fraction done: the passes end at 0.2,
// 0.35, 0.5, 0.7 and exactly 1.0 (0.2 when the plan keeps nothing). Throws the writer's errors, and VoiceError "not-finite"
// when a sample that is not finite reaches the output; blocks before it stay
// written, and the caller removes the partial file. `capacity` tells the
// writer's disk guard the free space of the output's volume.
Report process(const TakeSource& original, const TakeSource& restored, int64_t count, const std::vector<GateRow>& rows,
               const Mask& pauseSkip, RoomTone roomTone, const std::filesystem::path& output,
               const Progress& progress = {}, const DiskGuard::CapacitySource& capacity = availableCapacity);

// Tests only: when set, sees every block of the band, planning and final
// passes once the sibilance fill is added.
inline Filler::Observer& blockObserverForTesting() {
  static Filler::Observer observer;
  return observer;
}

// The output stage of the final pass: level gain (when a level smoother is
// given), de-esser (when on), high-pass, dip, limiter, the finiteness check,
// clipping and the writer. Blocks arrive aligned with the output position.
class FinalStage {
 public:
  FinalStage(AudioWriter& writer, int64_t count, const FrameSmoother* level, bool deEss);

  // With finish, the de-esser and the limiter release what they hold. Throws
  // "not-finite" before appending a block that holds a non-finite sample.
  void writeFinal(std::vector<float> block, bool finish);

 private:
  AudioWriter& writer_;
  const FrameSmoother* level_;
  std::optional<StreamingDynamicEq> deEsser_;
  Biquad highPass_;
  Biquad dip_;
  StreamingLimiter limiter_;
  int64_t position_ = 0;
  std::vector<double> means_;  // the level smoother over one block
};

}  // namespace nrv::voice::clear_chain
