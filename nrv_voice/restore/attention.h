// The restoration network's attention layers.
//
// Across the bins of one frame the network uses `binAttention`: four-head
// attention whose keys and values are first projected along the sequence onto
// K rows by one matrix shared by every such layer ("shared.Ekv1"), so its cost
// grows with the number of bins times K rather than with the square of the
// number of bins. Given a memory, the same layer is the decoder's
// cross-attention from the generated bins to the encoded band. Across the
// frames of one bin it uses `frameAttention`: layer norm, full four-head
// self-attention with rotary position embedding (positions counted from 0 in
// every call) and a residual.
//
// Projections are matrix products with the stored [out, in] weights, without
// bias. A weight missing from the model file is reported as VoiceError
// "model-invalid", "The voice model file is incomplete (<key>).".
#pragma once

#include <string>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/restore/feed_forward.h"
#include "nrv_voice/restore/weights.h"

namespace nrv::voice {

inline constexpr int kAttentionHeads = 4;

// x [N, L, D] → [N, L, D]. Without memory (nullptr): self-attention over the
// L positions of each sequence, weights prefix + ".qkv.weight" [3D, D] and
// prefix + ".aggregate_heads.0.weight" [D, D]. With memory [N, S, Dm]:
// attention of the L positions to the S positions of memory, weights
// prefix + ".q.weight" [D, D], prefix + ".kv.weight" [2D, Dm] and the same
// aggregate. Keys and values are projected by the first S′ columns of ekv
// [K, ≥ S′] (S′ = L, or S with memory). Given `normPrefix`, x is first
// layer-normalised with normPrefix + ".weight" and ".bias" (the values of
// the engine's layerNorm, made as the first projection reads them); given a
// residual [N, L, D], the result is residual + attention (add(residual, ·)'s
// values, in one pass with the last projection).
compute::Array binAttention(const WeightMap& weights, const compute::Array& ekv, const compute::Array& x,
                            const std::string& prefix, const compute::Array* memory = nullptr,
                            const compute::Array* residual = nullptr, const std::string& normPrefix = "");

// x [N, T, D] → x + attention(LN(x)) over the T frames of each sequence, with
// prefix + ".layer_norm.weight" / ".bias", prefix + ".block.qkv.weight" and
// prefix + ".block.aggregate_heads.0.weight". rope holds d/2 inverse rates:
// pair i of frame t is rotated by t / rope[i].
compute::Array frameAttention(const WeightMap& weights, const compute::Array& x, const std::string& prefix,
                              const compute::Array& rope);

}  // namespace nrv::voice
