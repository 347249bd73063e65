// Layer norm and the gated Winograd feed-forward block: the two kernels of the
// restoration network that are not a single matrix product.
//
// The feed-forward block is layer norm, a 1-D convolution of 7 taps to twice
// the hidden width, a SiLU gate, a convolution of 7 taps back and a
// half-weighted residual. Both convolutions use the Winograd transform
// F(6, 7): a sequence is cut into tiles of 6 outputs, tile t reading the
// window of 12 inputs at positions 6t − 3 ... 6t + 8 (zeros outside the
// sequence); a window is transformed by BT, each of its 12 transformed rows
// is mixed across channels by one matrix product, and AT turns the 12 mixed
// rows back into 6 outputs.
//
// The block runs over chunks of tiles, one chunk at a time per thread
// (transform, 12 products, gate, transform, 12 products, residual), so the
// intermediate arrays stay in cache. A chunk also computes the gate of the
// tile on either side of it, whose outputs its second transform reads, so
// chunks never wait for each other; a value never depends on the chunking.
//
// With float16 storage, values are rounded to float16 where a stored array
// would hold them: the normalised input, each transformed window, each
// channel mix, the gated hidden value and the result.
#pragma once

#include <array>

#include "nrv_voice/compute/array.h"

namespace nrv::voice::compute {

// Layer norm over the last axis (epsilon 1e-5): (v − mean) / sqrt(variance +
// 1e-5) · weight + bias, in float32, rounded once to x's type. weight and bias
// have the length of x's last axis, which must not be 0.
Array layerNorm(const Array& x, const Array& weight, const Array& bias);

// The Winograd matrices, row-major, as float32: BT [12, 12] and AT [6, 12].
struct WinogradMatrices {
  std::array<float, 144> bt{};
  std::array<float, 72> at{};
};

// One feed-forward block's arrays (C = block width, H = hidden width), with
// the convolution weights already transformed: u1 = G · net1 as [12, C, 2H],
// u2 = G · net2 as [12, H, C]. lnWeight and lnBias [C]; b1 [2H] (first H for
// the gate half, next H for the value half) and b2 [C]. Any float types;
// float32 arrays avoid a conversion per call.
struct WinogradBlock {
  Array lnWeight, lnBias;
  Array u1, b1;
  Array u2, b2;
};

// x [N, L, C] (float32 or float16) → the block's output, same shape and type:
// x + 0.5 · (conv(SiLU(gate + b1[..<H]) ⊙ (value + b1[H...]), net2) + b2),
// where gate and value are the two halves of conv(LN(x), net1).
Array winogradFeedForward(const Array& x, const WinogradMatrices& matrices, const WinogradBlock& block);

}  // namespace nrv::voice::compute
