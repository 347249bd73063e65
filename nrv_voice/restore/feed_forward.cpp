#include "nrv_voice/restore/feed_forward.h"

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nrv::voice {

using compute::Array;
using compute::Dtype;
using compute::Shape;

namespace {

// The transform matrices as the kernels use them: float32 values, with those
// below 1e-9 in magnitude (negative zero included) taken as exactly 0, so a
// matrix computed in floating point keeps its structural zeros.
template <size_t N>
void copyMatrix(const Array& a, std::array<float, N>& out) {
  const std::vector<float> values = compute::toFloats(a);
  for (size_t i = 0; i < N; ++i) out[i] = std::fabs(values[i]) < 1e-9f ? 0.0f : values[i];
}

// W [out, 7, in] → G · W as [12, in, out], rounded to `type` and held as float32.
Array transformWeights(const Array& w, const Array& g, Dtype type) {
  const int64_t outputs = w.dim(0), inputs = w.dim(2);
  Array t = compute::transpose(compute::astype(w, Dtype::float32), {1, 2, 0});
  t = compute::matmul(g, compute::reshape(t, {7, inputs * outputs}));
  t = compute::reshape(t, {WinogradKernels::n, inputs, outputs});
  return compute::astype(compute::astype(t, type), Dtype::float32);
}

}  // namespace

WinogradKernels::WinogradKernels(const Array& at, const Array& bt, const Array& g, Dtype type) : type_(type) {
  if (at.shape() != Shape{m, n} || bt.shape() != Shape{n, n} || g.shape() != Shape{n, 7}) {
    throw VoiceError::modelWrongWinograd();
  }
  g_ = compute::astype(g, Dtype::float32);
  copyMatrix(at, matrices_.at);
  copyMatrix(bt, matrices_.bt);
}

Array WinogradKernels::layerNorm(const Array& x, const Array& weight, const Array& bias) const {
  return compute::layerNorm(x, weight, bias);
}

WinogradFFN::WinogradFFN(const WeightMap& weights, const std::string& prefix,
                         std::shared_ptr<const WinogradKernels> kernels, Dtype type)
    : kernels_(std::move(kernels)) {
  const Array& lnWeight = requireWeight(weights, prefix + ".layernorm.weight");
  const Array& lnBias = requireWeight(weights, prefix + ".layernorm.bias");
  const Array& net1 = requireWeight(weights, prefix + ".net1.weight");
  const Array& bias1 = requireWeight(weights, prefix + ".net1.bias");
  const Array& net2 = requireWeight(weights, prefix + ".net2.weight");
  const Array& bias2 = requireWeight(weights, prefix + ".net2.bias");

  // The kernels' lane layout takes at most 256 channels in groups of 4, and
  // the gate works on groups of 4 hidden channels of each half. Shapes that
  // disagree with these widths would make the kernels read past the arrays.
  const int64_t c = lnWeight.size();
  const int64_t twoH = net1.ndim() == 3 ? net1.dim(0) : 0;
  const int64_t h = twoH / 2;
  const bool widths = c > 0 && c <= 256 && c % 4 == 0 && twoH > 0 && twoH % 8 == 0;
  const bool shapes = lnWeight.ndim() == 1 && lnBias.shape() == Shape{c} && net1.shape() == Shape{twoH, 7, c} &&
                      bias1.shape() == Shape{twoH} && net2.shape() == Shape{c, 7, h} && bias2.shape() == Shape{c};
  const auto floating = [](const Array& a) { return compute::isFloating(a.dtype()); };
  if (!widths || !shapes || !floating(lnWeight) || !floating(lnBias) || !floating(net1) || !floating(bias1) ||
      !floating(net2) || !floating(bias2)) {
    throw VoiceError::modelUnexpectedBlockSizes();
  }

  block_.lnWeight = compute::astype(lnWeight, type);
  block_.lnBias = compute::astype(lnBias, type);
  block_.u1 = transformWeights(net1, kernels_->g(), type);
  block_.b1 = compute::astype(bias1, Dtype::float32);
  block_.u2 = transformWeights(net2, kernels_->g(), type);
  block_.b2 = compute::astype(bias2, Dtype::float32);
}

Array WinogradFFN::operator()(const Array& x) const {
  if (x.ndim() != 3 || x.dim(2) != width()) throw std::invalid_argument("WinogradFFN: x must be [N, L, C]");
  return compute::winogradFeedForward(x, kernels_->matrices(), block_);
}

}  // namespace nrv::voice
