// Shared by the restorer tests: a stand-in network, takes and gates, and a
// driver that restores a take the way the restore session does.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "nrv_voice/restore/restorer.h"
#include "tests/nrv_voice/test_signals.h"

namespace nrv::test {

namespace compute = voice::compute;
using voice::Mask;
using voice::MemoryTake;
using voice::PieceNetwork;
using voice::Restorer;
using voice::RestoreState;

// A stand-in for the network: every frame of the output is its input frame
// plus `mix` times the input frame before it, so with mix > 0 the output
// depends on where a piece starts; mix = 0 is the identity. Records what it
// was asked.
class StandInNetwork final : public PieceNetwork {
 public:
  explicit StandInNetwork(float mix = 0.0f, int64_t band = 400) : mix_(mix), band_(band) {}

  compute::Array forward(const compute::Array& spectrum, int64_t band, bool estimate) override {
    forwards.push_back({spectrum.dim(2), band, estimate});
    std::vector<float> x = compute::toFloats(spectrum);
    std::vector<float> y = x;
    const int64_t frames = spectrum.dim(2);
    for (int64_t k = 0; k < spectrum.dim(1); ++k) {
      for (int64_t t = 1; t < frames; ++t) {
        for (int64_t part = 0; part < 2; ++part) {
          y[static_cast<size_t>((k * frames + t) * 2 + part)] += mix_ * x[static_cast<size_t>((k * frames + t - 1) * 2 + part)];
        }
      }
    }
    return compute::fromValues(y, spectrum.shape());
  }

  int64_t estimateBand(const compute::Array& spectrum) override {
    bandFrames.push_back(spectrum.dim(2));
    return band_;
  }

  struct Forward {
    int64_t frames;
    int64_t band;
    bool estimate;
  };
  std::vector<Forward> forwards;
  std::vector<int64_t> bandFrames;  // frames of every spectrum the band was estimated on

 private:
  float mix_;
  int64_t band_;
};

// A gate of n frames, true over the given frame ranges.
inline Mask gateOf(int64_t n, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  Mask m(static_cast<size_t>(n), false);
  for (auto [a, b] : ranges) {
    for (int64_t f = a; f < b && f < n; ++f) m[static_cast<size_t>(f)] = true;
  }
  return m;
}

inline Mask prefix(const Mask& m, int64_t frames) {
  return Mask(m.begin(), m.begin() + std::min<int64_t>(frames, static_cast<int64_t>(m.size())));
}

// How one run restores a whole take.
struct Drive {
  std::function<std::unique_ptr<Restorer>()> make;  // a fresh restorer
  bool growing = false;      // the take arrives `step` samples at a time
  int64_t step = 48000;
  bool interrupted = false;  // snapshot, JSON, a fresh restorer and resume after every chunk
};

// Every chunk, in order, concatenated; the gate follows the take as it grows
// (one frame per 480 samples available) and the end is given once all of it
// is there.
inline std::vector<float> restoreTake(const Drive& drive, const std::vector<float>& samples, const Mask& gate,
                                      const Mask& skips = {}) {
  const int64_t total = static_cast<int64_t>(samples.size());
  MemoryTake take({});
  std::unique_ptr<Restorer> restorer = drive.make();
  std::vector<float> out;
  auto drain = [&](std::optional<int64_t> end) {
    const int64_t frames = take.available() / 480;
    const Mask g = prefix(gate, frames);
    const Mask s = prefix(skips, frames);
    while (std::optional<std::vector<float>> chunk = restorer->nextChunk(take, g, s, end)) {
      out.insert(out.end(), chunk->begin(), chunk->end());
      if (drive.interrupted) {
        const std::optional<RestoreState> state =
            voice::decodeRestoreState(voice::encodeRestoreState(restorer->snapshot()));
        restorer = drive.make();
        if (!state || !restorer->resume(*state)) return false;
      }
    }
    return true;
  };
  if (drive.growing) {
    for (int64_t have = drive.step; have < total; have += drive.step) {
      take.samples.assign(samples.begin(), samples.begin() + have);
      if (!drain(std::nullopt)) return {};
    }
  }
  take.samples = samples;
  if (!drain(total)) return {};
  return out;
}

}  // namespace nrv::test
