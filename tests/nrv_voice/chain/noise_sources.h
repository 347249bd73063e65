// The source signal the measuring passes' tests share: a restored take of
// white noise at 0.1 RMS read at the chain's gain 0.5, every frame planned, no
// dip, no room tone, and a silent original for the sibilance fill.
#pragma once

#include <cstdint>
#include <vector>

#include "nrv_voice/audio/take.h"
#include "nrv_voice/chain/sibilance.h"
#include "nrv_voice/chain/source_blocks.h"
#include "tests/nrv_voice/test_signals.h"

namespace nrv::test {

struct NoiseSources {
  NoiseSources(int64_t n, uint64_t seed)
      : restored(noise(n, seed, 0.1)),
        original(std::vector<float>(static_cast<size_t>(n), 0.0f)),
        plan(std::vector<double>(static_cast<size_t>(n / 480), 1.0), n),
        dip({}, n),
        sources{&restored, 0.5f, &plan, &dip, std::nullopt},
        fill{&original, 0.5f, {}, {}, n} {}
  NoiseSources(const NoiseSources&) = delete;
  NoiseSources& operator=(const NoiseSources&) = delete;

  voice::MemoryTake restored, original;
  voice::clear_chain::FrameSmoother plan, dip;
  voice::clear_chain::SourceInputs sources;
  voice::clear_chain::FillInputs fill;
};

}  // namespace nrv::test
