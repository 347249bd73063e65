// Level planning: the final signal path up to the mud equaliser, measured per
// 480-sample frame, and from those levels a slow gain that rides the speech
// towards -18 dB: a gated level with a 1 s memory, 50 ms of look-ahead, a gain
// within +-30 dB that falls with a 0.8 s and rises with a 2 s time constant and
// holds through pauses. The final pass applies it through a FrameSmoother.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nrv_voice/chain/sibilance.h"
#include "nrv_voice/chain/source_blocks.h"

namespace nrv::voice::clear_chain {

// Adds y^2 of each sample to the energy of its frame (position / 480) while
// that frame exists; position advances by one per sample.
void accumulateEnergy(std::span<const float> block, int64_t& position, std::vector<double>& energies);

// float(10 log10(E / 480 + 1e-14)) per frame.
std::vector<float> frameLevels(std::span<const double> energies);

struct LevelSettings {
  int lookaheadMs = 50;
  double targetDb = -18;
  float windowDb = 20;
  float floorDb = -68;
  double minGainDb = -30;
  double maxGainDb = 30;
  double levelMs = 1000;
  double fallMs = 800;
  double riseMs = 2000;
};

// The gain in dB per frame; empty for no frames.
std::vector<double> levelGains(std::span<const float> levels, const LevelSettings& settings = {});

// The planning pass: source blocks with the sibilance fill, the tilt filter
// (when there are taps) and the mud equaliser; returns the output's energy per
// frame of `count` / 480. Progress 0.5 ... 0.7.
std::vector<double> measureLevels(const SourceInputs& sources, const FillInputs& fill,
                                  const std::optional<std::vector<float>>& tiltTaps, int64_t count,
                                  const Progress& progress);

}  // namespace nrv::voice::clear_chain
