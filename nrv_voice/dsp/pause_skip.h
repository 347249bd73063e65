// Pause detection: which 10 ms frames of a take lie inside long pauses.
//
// Every frame (1024 samples from sample 480 f, Hann window) is measured in
// five bands (100-300, 300-1000, 1000-3000, 3000-6000 and 6000-12000 Hz).
// Each band's noise floor is the 10th percentile of its levels over the last
// 30 s, read from a half-dB histogram every 25 frames; a frame is quiet when
// every band, averaged over the last three frames, stays within 10 dB of its
// floor (never in the first 2 s). The skip mask marks the inner part of long
// quiet runs that the padded speech gate leaves alone, keeping only marked
// stretches of at least 1.5 s.
//
// The analysis only ever appends: on a growing take each call analyses the
// frames that became available, and the result equals one call over the
// whole take.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "nrv_voice/audio/take.h"
#include "nrv_voice/dsp/real_fft.h"
#include "nrv_voice/dsp/speech_gate.h"

namespace nrv::voice {

class PauseSkip {
 public:
  static constexpr int kBands = 5;
  static constexpr int kHistogramBins = 400;
  using Levels = std::array<float, kBands>;

  PauseSkip();

  // Analyses frames quiet().size() ..< g. With `end` (the take's final length
  // in samples) g = end / 480 and samples from `end` on count as zeros;
  // without it g covers every frame whose 1024 samples are available.
  void analyze(const TakeSource& take, std::optional<int64_t> end = std::nullopt);

  // The frames to skip among `frames`. `gate` is the speech gate widened by
  // 30 frames; while the take is growing, a quiet run that reaches the last 6
  // analysed frames is not trusted there yet. Also turns short loud gaps (at
  // most 5 frames between quiet frames) quiet, for good.
  Mask skipMask(int64_t frames, TakeStatus take, const Mask& gate);

  // Band levels in dB and the quiet flag of every analysed frame (frame f
  // starts at sample 480 f); the current floor of each band in dB.
  const std::vector<Levels>& levels() const { return levels_; }
  const Mask& quiet() const { return quiet_; }
  const std::array<float, kBands>& floors() const { return floors_; }

 private:
  void analyzeFrame(int64_t e, float* x);

  RealFFT fft_;
  std::vector<float> hann_;
  std::vector<float> re_, im_;
  std::vector<Levels> levels_;
  std::deque<std::array<double, kBands>> powers_;  // the last 3 frames at most
  Mask quiet_;
  std::array<std::array<int32_t, kHistogramBins>, kBands> histogram_{};
  std::array<float, kBands> floors_;
};

// The skip mask's rules over a list of quiet flags (what `skipMask` applies to
// its own): loud gaps of at most 5 frames that do not start at frame 0 and are
// followed by a quiet frame become quiet in `quiet`; then frames 30 ..< b - 30
// of every quiet run i ..< b of at least 110 frames are marked where the gate is
// false (b pulled back to 6 frames before the end of `quiet` for a run that
// reaches there while not final), and marked stretches under 150 frames are
// dropped.
Mask pauseSkipMask(Mask& quiet, int64_t frames, bool final, const Mask& gate);

}  // namespace nrv::voice
