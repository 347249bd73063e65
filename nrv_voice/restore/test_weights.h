// Random weights for the restoration network, for tests, benchmarks and the
// demo: every array the network reads, with the shapes it expects, values
// scaled so activations stay finite, and true F(6, 7) Winograd matrices.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nrv_voice/compute/array.h"

namespace nrv::voice {

struct TestWeightsShape {
  int64_t channels = 64;         // C: encoder width
  int64_t decoderChannels = 64;  // C′: decoder width
  int64_t hidden = 128;          // H: hidden width of every feed-forward block
  int64_t projectedRows = 32;    // K: rows of "shared.Ekv1"
  int64_t columns = 961;         // S: columns of "shared.Ekv1" (961 or more)
  int64_t maskRows = 800;        // M: rows of "up.mask_token" (800 or more)
  int encoderBlocks = 1;
  int decoderBlocks = 1;
  int64_t magnitudeOutputs = 1;  // m: 1 or 2
  compute::Dtype dtype = compute::Dtype::float16;
  uint64_t seed = 1;
};

// The weights by key. The Winograd matrices and the rotation rates are
// float32 whatever `dtype` is: float16 would round them off their exact
// values. Throws std::invalid_argument for shapes the network cannot have.
std::map<std::string, compute::Array> makeTestWeights(const TestWeightsShape& shape);

// Winograd F(6, 7): AT [6, 12], BT [12, 12], G [12, 7], row-major, such that
// AT · ((G · w) ⊙ (BT · d)) is the correlation y[i] = Σ_k w[k] · d[i + k],
// i = 0 ..< 6, of 7 taps w over 12 inputs d. Checked against the direct
// correlation when made (std::logic_error if the check fails).
struct WinogradMatrices {
  std::vector<float> at, bt, g;
};
WinogradMatrices winogradF67();

// Largest difference between the transform with these matrices (in double)
// and the direct correlation over `trials` random tiles of unit-scale values.
double winogradError(const WinogradMatrices& matrices, int trials = 100, uint64_t seed = 1);

}  // namespace nrv::voice
