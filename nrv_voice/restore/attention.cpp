#include "nrv_voice/restore/attention.h"

#include <cmath>

namespace nrv::voice {

using compute::Array;

namespace {

// x [..., in] times the transpose of a stored [out, in] weight.
Array project(const Array& x, const Array& weight) {
  if (weight.ndim() != 2 || weight.dim(1) != x.dim(-1)) {
    throw VoiceError::modelUnexpectedBlockSizes();
  }
  return compute::matmul(x, compute::transpose(weight));
}

// project(LN(x), weight) with the layer norm of `normPrefix` (".weight" and
// ".bias"), or project(x, weight) without one; the normalised rows are made
// as the product reads them.
Array normaliseProject(const WeightMap& weights, const Array& x, const Array& weight, const std::string& normPrefix) {
  if (normPrefix.empty()) return project(x, weight);
  const Array& w = requireWeight(weights, normPrefix + ".weight");
  const Array& b = requireWeight(weights, normPrefix + ".bias");
  if (w.size() != x.dim(-1) || b.size() != x.dim(-1) || weight.ndim() != 2 || weight.dim(1) != x.dim(-1)) {
    throw VoiceError::modelUnexpectedBlockSizes();
  }
  return compute::layerNormMatmul(x, w, b, compute::transpose(weight));
}

// residual + project(x, weight), in one pass where the engine can.
Array projectAdd(const Array& residual, const Array& x, const Array& weight) {
  if (weight.ndim() != 2 || weight.dim(1) != x.dim(-1)) {
    throw VoiceError::modelUnexpectedBlockSizes();
  }
  return compute::matmulAdd(residual, x, compute::transpose(weight));
}

float attentionScale(int64_t d) { return 1.0f / std::sqrt(static_cast<float>(d)); }

}  // namespace

Array binAttention(const WeightMap& weights, const Array& ekv, const Array& x, const std::string& prefix,
                   const Array* memory, const Array* residual, const std::string& normPrefix) {
  if (x.ndim() != 3 || x.dim(2) % kAttentionHeads != 0) throw VoiceError::modelUnexpectedBlockSizes();
  const int64_t width = x.dim(2), d = width / kAttentionHeads;
  // Queries, keys and values stay in the projections' rows: the attention
  // reads each sequence's columns where they lie.
  Array q, kv;
  int64_t kvColumn = 0;
  if (memory == nullptr) {
    const Array& qkv = requireWeight(weights, prefix + ".qkv.weight");
    if (qkv.ndim() != 2 || qkv.dim(0) != 3 * width) throw VoiceError::modelUnexpectedBlockSizes();
    q = kv = normaliseProject(weights, x, qkv, normPrefix);
    kvColumn = width;
  } else {
    const Array& wq = requireWeight(weights, prefix + ".q.weight");
    const Array& wkv = requireWeight(weights, prefix + ".kv.weight");
    if (wq.ndim() != 2 || wq.dim(0) != width || wkv.ndim() != 2 || wkv.dim(0) != 2 * width ||
        memory->ndim() != 3 || memory->dim(0) != x.dim(0)) {
      throw VoiceError::modelUnexpectedBlockSizes();
    }
    q = normaliseProject(weights, x, wq, normPrefix);
    kv = project(*memory, wkv);
  }
  // Every key position needs a column of the shared projection.
  if (ekv.ndim() != 2 || ekv.dim(1) < kv.dim(1)) throw VoiceError::modelUnexpectedBlockSizes();
  const Array a = compute::projectedAttention(q, 0, kv, kvColumn, ekv, width, kAttentionHeads, attentionScale(d));
  const Array& aggregate = requireWeight(weights, prefix + ".aggregate_heads.0.weight");
  return residual != nullptr ? projectAdd(*residual, a, aggregate) : project(a, aggregate);
}

Array frameAttention(const WeightMap& weights, const Array& x, const std::string& prefix, const Array& rope) {
  if (x.ndim() != 3 || x.dim(2) % kAttentionHeads != 0) throw VoiceError::modelUnexpectedBlockSizes();
  const int64_t width = x.dim(2), d = width / kAttentionHeads;
  const Array& lnWeight = requireWeight(weights, prefix + ".layer_norm.weight");
  const Array& lnBias = requireWeight(weights, prefix + ".layer_norm.bias");
  const Array& qkv = requireWeight(weights, prefix + ".block.qkv.weight");
  const Array& aggregate = requireWeight(weights, prefix + ".block.aggregate_heads.0.weight");
  if (lnWeight.size() != width || lnBias.size() != width || qkv.ndim() != 2 || qkv.dim(0) != 3 * width ||
      qkv.dim(1) != width || rope.size() != d / 2 || d % 2 != 0) {
    throw VoiceError::modelUnexpectedBlockSizes();
  }
  const Array a = compute::packedSelfAttention(compute::layerNormMatmul(x, lnWeight, lnBias, compute::transpose(qkv)),
                                               kAttentionHeads, attentionScale(d), &rope);
  return projectAdd(x, a, aggregate);
}

}  // namespace nrv::voice
