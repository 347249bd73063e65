// Room tone for the gaps the speech plan cuts inside the speech gate: the
// frames it is measured on, its spectrum and level as a 1024-tap filter (white
// noise through it has the measured power), and the dip curve, the room tone's
// gain per frame inside the gaps: full level at a gap's first and last frame,
// sinking to -6 dB 300 ms in. room_tone::Stream makes the noise; the source
// blocks add it through a smoother of the dip curve.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nrv_voice/audio/take.h"
#include "nrv_voice/chain/speech_plan.h"

namespace nrv::voice::clear_chain {

namespace room_tone {

inline constexpr int kFilterTaps = 1024;

struct Measurement {
  std::vector<float> filter;  // kFilterTaps taps, centred on tap 512
  double levelDb = 0.0;       // 10 log10 of the measured power
};

// The frames measured: the edge frames when there are more than 9, else the
// quiet frames; none when the chosen list holds fewer than 10. Of 4000 or
// more, every (count / 1000)-th.
std::vector<int64_t> chosenFrames(std::span<const int64_t> quiet, std::span<const int64_t> edges);

// Measures the restored take at the chain's gain on the chosen frames; none
// when too few frames are chosen or they hold no power.
std::optional<Measurement> measure(const TakeSource& take, std::span<const int64_t> quiet,
                                   std::span<const int64_t> edges, float gain);

}  // namespace room_tone

// Gated frames the plan drops.
Mask gapMask(const Mask& gate, const Mask& plan);

// Gated frames with some energy that lie under the quiet threshold of all
// frame levels and are not skipped.
std::vector<int64_t> quietFrames(const SpeechPlan& plan, const Mask& pauseSkip);

// Kept frames with some energy among the 5 before and the 5 after each gap,
// gap by gap; a frame between two close gaps may appear twice.
std::vector<int64_t> edgeFrames(const Mask& gaps, const SpeechPlan& plan);

// The room tone's linear gain per frame: 10^(-6 min(d / 30, 1) / 20) inside
// gaps, d the distance in frames to the nearer end of the gap; 0 elsewhere.
std::vector<double> dipCurve(const Mask& gaps);

struct RoomTonePlan {
  std::optional<std::vector<float>> filter;
  std::optional<double> roomToneDb;
  std::vector<double> dip;  // one value per frame, drawn even without a filter
};

// Measures only when `roomTone` is set and the plan leaves a gap.
RoomTonePlan planRoomTone(const TakeSource& restored, const SpeechPlan& plan, const Mask& pauseSkip,
                          bool roomTone);

}  // namespace nrv::voice::clear_chain
