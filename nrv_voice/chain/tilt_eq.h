// The tilt equaliser: the long-term spectrum of the signal the final pass
// carries, in 25 third-octave bands over its loud frames, against a fixed
// target voice spectrum. Only the slope of the best straight line through the
// per-band corrections is kept, at 70 % strength and pivoting at 1 kHz, and
// turned into a linear-phase FIR of 4097 taps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nrv_voice/chain/sibilance.h"
#include "nrv_voice/chain/source_blocks.h"
#include "nrv_voice/chain/spectrogram.h"

namespace nrv::voice::clear_chain {

inline constexpr int kBandCount = 25;
inline constexpr int kBandTransformSize = 4096;
inline constexpr int kTiltTaps = 4097;

// dB per band, in the order of bandCentres(); 2.0 at 1 kHz (band 12).
const std::array<double, kBandCount>& targetSpectrumDb();

// One entry per frame of the 4096-point transform.
struct BandMeasurements {
  std::vector<float> levels;     // dB of the frame's total power
  std::vector<double> energies;  // frame-major, kBandCount values per frame, no floor
};

// The bins of each band, c / 2^(1/6) ... c 2^(1/6), of a transform.
std::vector<BinRange> bandBins(const Spectrogram& spectrogram);

// The band pass's step for one frame spectrum: appends its level and band
// energies.
void bandFrame(std::span<const float> re, std::span<const float> im, std::span<const BinRange> bands,
               BandMeasurements& into);
// The same from a frame's power spectrum (Spectrogram::forEachPower).
void bandFrame(std::span<const float> power, std::span<const BinRange> bands, BandMeasurements& into);

// The band pass: the source blocks with the sibilance fill, measured per
// frame; progress 0.35 ... 0.5.
BandMeasurements measureBands(const SourceInputs& sources, const FillInputs& fill, int64_t count,
                              const Progress& progress);

// min(max(target[j] - measured[j], -15), 12), as long as the shorter list.
std::vector<double> bandCorrection(std::span<const double> target, std::span<const double> measured);

struct Tilt {
  std::optional<std::vector<float>> taps;  // kTiltTaps, when planned
  std::vector<double> tiltDb;              // per band, 0 at 1 kHz; empty when none
};

// From the frames within `withinDb` of the loudest (strictly), `bands` >= 13
// band energies per frame. No loud frame: no filter and no tilt.
Tilt tiltEqualiser(std::span<const float> levels, std::span<const double> energies, int bands,
                   double withinDb, double strength);

}  // namespace nrv::voice::clear_chain
