// The restoration network's convolutional feed-forward blocks and layer norm,
// on the Winograd F(6, 7) transform (the arithmetic is in
// nrv_voice/compute/winograd.h).
//
// `WinogradKernels` holds the three matrices of the model file and the element
// type the network stores its activations in; `WinogradFFN` holds one block's
// transformed weights. Both are built once per model load and immutable after.
#pragma once

#include <memory>
#include <string>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/compute/winograd.h"
#include "nrv_voice/restore/weights.h"

namespace nrv::voice {

class WinogradKernels {
 public:
  static constexpr int m = 6;   // outputs per tile
  static constexpr int n = 12;  // inputs per tile: m + 7 − 1

  // at [6, 12], bt [12, 12] and g [12, 7] exactly, else VoiceError
  // "model-invalid", "The voice model file has the wrong Winograd matrices.".
  // `type` is the network's element type: float16 (default) or float32.
  WinogradKernels(const compute::Array& at, const compute::Array& bt, const compute::Array& g, compute::Dtype type);

  const compute::Array& g() const { return g_; }  // [12, 7], float32
  compute::Dtype type() const { return type_; }
  const compute::WinogradMatrices& matrices() const { return matrices_; }

  // Layer norm over the last axis (epsilon 1e-5); x in the network's type,
  // weight and bias [C]. The result has x's shape and type.
  compute::Array layerNorm(const compute::Array& x, const compute::Array& weight, const compute::Array& bias) const;

 private:
  compute::Array g_;
  compute::Dtype type_;
  compute::WinogradMatrices matrices_;
};

class WinogradFFN {
 public:
  // Reads prefix + "." + "layernorm.weight", "layernorm.bias", "net1.weight",
  // "net1.bias", "net2.weight", "net2.bias" in that order (a missing one is
  // "The voice model file is incomplete (<prefix>.<name>)."), then checks the
  // widths the block runs with: C (the layer norm's length) at most 256 and a
  // multiple of 4, 2H a multiple of 8, and every array of a shape that fits
  // them ([2H, 7, C], [2H], [C, 7, H], [C]); otherwise "model-invalid", "The
  // voice model file has unexpected block sizes.".
  WinogradFFN(const WeightMap& weights, const std::string& prefix, std::shared_ptr<const WinogradKernels> kernels,
              compute::Dtype type);

  // x [N, L, C] in the network's type → the block with its residual, same
  // shape and type.
  compute::Array operator()(const compute::Array& x) const;

  int64_t width() const { return block_.b2.size(); }
  int64_t hidden() const { return block_.b1.size() / 2; }
  // The block's arrays: layer norm in the network's type, u1 [12, C, 2H] and
  // u2 [12, H, C] rounded to the network's type (held as float32, which every
  // product runs in), float32 biases.
  const compute::WinogradBlock& arrays() const { return block_; }

 private:
  std::shared_ptr<const WinogradKernels> kernels_;
  compute::WinogradBlock block_;
};

}  // namespace nrv::voice
