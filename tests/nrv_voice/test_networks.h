// The small random restoration networks of the voice tool's tests: every
// array the real network reads, at a width that keeps a network pass short.
// Width 16 for the tests of the network, the restorer and the session; 8 for
// the process tests that run the network most often.
#pragma once

#include <cstdint>
#include <filesystem>

#include "nrv_voice/compute/safetensors.h"
#include "nrv_voice/restore/test_weights.h"
#include "nrv_voice/restore/weights.h"

namespace nrv::test {

inline voice::TestWeightsShape smallShape(int64_t width = 16) {
  voice::TestWeightsShape shape;
  shape.channels = width;
  shape.decoderChannels = width;
  shape.hidden = width;
  shape.projectedRows = width / 2;
  return shape;
}

inline voice::WeightMap smallWeights(int64_t width = 16) { return voice::makeTestWeights(smallShape(width)); }

// A weights file of the small network at `file`.
inline void saveSmallWeights(const std::filesystem::path& file, int64_t width = 16) {
  voice::compute::saveSafetensors(file, smallWeights(width));
}

}  // namespace nrv::test
