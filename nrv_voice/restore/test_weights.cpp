/*
 * Builds a full set of random network weights together with the exact matrices of a fast 7-tap
 * correlation. makeTestWeights checks the requested sizes, then drives one Maker, whose helpers
 * draw values and store them by key in the map being built. The matrices take a separate path:
 * winogradF67 derives them in long double by inverting a Vandermonde matrix, rounds them to float
 * and has winogradError compare them with a direct correlation before handing them out. The
 * Maker's draws share one generator, so the order of its calls decides the values of the arrays
 * that follow.
 */
#include "nrv_voice/restore/test_weights.h"

#include <cmath>
#include <random>
#include <stdexcept>

namespace nrv::voice {

using compute::Array;
using compute::Dtype;
using compute::Shape;

namespace {

// 12 = 6 + 7 - 1: six outputs of a 7-tap correlation reach over 12 inputs, and the construction
// needs that many points.
constexpr int kOut = 6, kTaps = 7, kIn = 12;

// Interpolation points of the Toom-Cook construction: 11 finite points and
// infinity. Small reciprocal pairs keep the matrices' entries moderate.
constexpr long double kPoints[kIn - 1] = {0.0L, 1.0L, -1.0L, 2.0L, -2.0L, 0.5L, -0.5L, 1.5L, -1.5L,
                                          2.0L / 3.0L, -2.0L / 3.0L};

// Row i: the powers 0 ..< k of point i; the last row (infinity) picks the top power.
std::vector<long double> vandermonde(int k) {
  std::vector<long double> v(static_cast<size_t>(kIn * k), 0.0L);
  for (int i = 0; i < kIn - 1; ++i) {
    long double p = 1.0L;
    // Repeated multiplication makes power 0 exactly 1 even for the point 0, whose row is 1, 0, 0,
    // ...; the point 2 with k = 7 gives 1, 2, 4 ... 64.
    for (int j = 0; j < k; ++j, p *= kPoints[i]) v[i * k + j] = p;
  }
  v[(kIn - 1) * k + (k - 1)] = 1.0L;
  return v;
}

// Gauss-Jordan elimination: the row steps that turn m into the identity turn inv, which starts as
// the identity, into the inverse. m is taken by value because it is used up as working space. It
// must be invertible, which distinct points guarantee for the Vandermonde matrix.
std::vector<long double> inverse(std::vector<long double> m, int n) {
  std::vector<long double> inv(static_cast<size_t>(n * n), 0.0L);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0L;
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r) {
      // The largest entry as divisor limits rounding error. In column 1 the candidates are the
      // points themselves, so the row of 2 moves up; -2 ties with it but the strict comparison
      // keeps the first.
      if (std::fabs(m[r * n + c]) > std::fabs(m[pivot * n + c])) pivot = r;
    }
    for (int j = 0; j < n; ++j) {
      std::swap(m[c * n + j], m[pivot * n + j]);
      std::swap(inv[c * n + j], inv[pivot * n + j]);
    }
    // Copied first, because the loop overwrites this very entry with 1 when j reaches c.
    const long double d = m[c * n + c];
    for (int j = 0; j < n; ++j) {
      m[c * n + j] /= d;
      inv[c * n + j] /= d;
    }
    // Rows above the pivot are cleared as well as those below, so no back substitution is needed
    // afterwards.
    for (int r = 0; r < n; ++r) {
      if (r == c || m[r * n + c] == 0.0L) continue;
      const long double f = m[r * n + c];
      for (int j = 0; j < n; ++j) {
        m[r * n + j] -= f * m[c * n + j];
        inv[r * n + j] -= f * inv[c * n + j];
      }
    }
  }
  return inv;
}

}  // namespace

// Correlation is the transpose of linear convolution, whose Toom-Cook form is
// s = V⁻¹ [(V₇ w) ⊙ (V₆ d)]. Transposed: y = V₆ᵀ [(V₇ w) ⊙ (V⁻ᵀ d)], so
// AT = V₆ᵀ, G = V₇, BT = V⁻ᵀ. Each row pair of G and BT is then rescaled to
// equal largest magnitudes, which leaves the product unchanged.
WinogradMatrices winogradF67() {
  const std::vector<long double> v6 = vandermonde(kOut), v7 = vandermonde(kTaps);
  const std::vector<long double> vInverse = inverse(vandermonde(kIn), kIn);
  std::vector<long double> g = v7, bt(static_cast<size_t>(kIn * kIn));
  for (int i = 0; i < kIn; ++i) {
    for (int j = 0; j < kIn; ++j) bt[i * kIn + j] = vInverse[j * kIn + i];
  }
  for (int i = 0; i < kIn; ++i) {
    long double gMax = 0, bMax = 0;
    for (int j = 0; j < kTaps; ++j) gMax = std::max(gMax, std::fabs(g[i * kTaps + j]));
    for (int j = 0; j < kIn; ++j) bMax = std::max(bMax, std::fabs(bt[i * kIn + j]));
    // Both maxima become sqrt(gMax · bMax). With gMax = 64 and bMax = 0.25, s is 0.0625 and each
    // side ends at 4. Neither maximum is 0: each row of G holds a 1, and an invertible matrix has
    // no zero row.
    const long double s = std::sqrt(bMax / gMax);
    for (int j = 0; j < kTaps; ++j) g[i * kTaps + j] *= s;
    for (int j = 0; j < kIn; ++j) bt[i * kIn + j] /= s;
  }
  WinogradMatrices m;
  for (int j = 0; j < kOut; ++j) {
    for (int i = 0; i < kIn; ++i) m.at.push_back(static_cast<float>(v6[i * kOut + j]));
  }
  for (long double x : bt) m.bt.push_back(static_cast<float>(x));
  for (long double x : g) m.g.push_back(static_cast<float>(x));
  // The check runs on the matrices already rounded to float, since those are what the caller gets.
  const double error = winogradError(m);
  if (!(error < 1e-4)) throw std::logic_error("Winograd F(6, 7) matrices fail the check: error " + std::to_string(error));
  return m;
}

// The sums run in double, so the result shows the rounding of the stored matrices rather than that
// of float arithmetic. A fixed seed makes the result repeatable; zero trials give 0.
double winogradError(const WinogradMatrices& m, int trials, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  double worst = 0;
  for (int t = 0; t < trials; ++t) {
    double w[kTaps], d[kIn], product[kIn];
    for (double& x : w) x = normal(rng);
    for (double& x : d) x = normal(rng);
    for (int i = 0; i < kIn; ++i) {
      double gw = 0, bd = 0;
      for (int k = 0; k < kTaps; ++k) gw += double(m.g[i * kTaps + k]) * w[k];
      for (int l = 0; l < kIn; ++l) bd += double(m.bt[i * kIn + l]) * d[l];
      product[i] = gw * bd;
    }
    for (int j = 0; j < kOut; ++j) {
      double y = 0, direct = 0;
      for (int i = 0; i < kIn; ++i) y += double(m.at[j * kIn + i]) * product[i];
      // j + k runs up to 5 + 6 = 11, the last of the 12 inputs.
      for (int k = 0; k < kTaps; ++k) direct += w[k] * d[j + k];
      worst = std::max(worst, std::fabs(y - direct));
    }
  }
  return worst;
}

namespace {

// Fills the caller's map, keeping references to it and to the shape, so both must outlive the
// Maker. An added or moved call shifts the random values of the arrays made after it.
class Maker {
 public:
  Maker(const TestWeightsShape& shape, std::map<std::string, Array>& out)
      : shape_(shape), out_(out), rng_(shape.seed) {}

  // Normal values of standard deviation `scale` around `centre`.
  void normal(const std::string& key, const Shape& shape, double scale, double centre = 0.0) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v(static_cast<size_t>(n));
    std::normal_distribution<double> dist(centre, scale);
    for (float& x : v) x = static_cast<float>(dist(rng_));
    out_[key] = compute::fromValues(v, shape, shape_.dtype);
  }

  // Weights [out, ..., in] scaled by 1/sqrt(fan-in), so a product keeps unit scale.
  void linear(const std::string& key, const Shape& shape, int64_t fanIn, double gain = 1.0) {
    // With a fan-in of 64 the deviation is 0.125: a sum of 64 products with unit inputs then has
    // variance 64 / 64 = 1.
    normal(key, shape, gain / std::sqrt(static_cast<double>(fanIn)));
  }

  // Weights near 1 and biases near 0 make the learned part of the normalisation almost the
  // identity.
  void norm(const std::string& prefix, int64_t width) {
    normal(prefix + ".weight", {width}, 0.05, 1.0);
    normal(prefix + ".bias", {width}, 0.02);
  }

  // Kernels are [out, taps, in], and their 7 taps must match the columns of the Winograd G. Width
  // 64 gives net1 a fan-in of 448 and a deviation of about 0.047. net1 puts out 2 · H channels
  // while net2 takes in H.
  void feedForward(const std::string& prefix, int64_t width) {
    const int64_t h = shape_.hidden;
    norm(prefix + ".layernorm", width);
    linear(prefix + ".net1.weight", {2 * h, kTaps, width}, kTaps * width);
    normal(prefix + ".net1.bias", {2 * h}, 0.02);
    linear(prefix + ".net2.weight", {width, kTaps, h}, kTaps * h, 0.5);
    normal(prefix + ".net2.bias", {width}, 0.02);
  }

  void selfAttention(const std::string& a, const std::string& block, int64_t width) {
    linear(a + block + ".qkv.weight", {3 * width, width}, width);
    linear(a + block + ".aggregate_heads.0.weight", {width, width}, width, 0.5);
  }

  // Rates fall geometrically from 1: a head width of 16 gives eight, starting 1, 0.316, 0.1. None
  // is 0, which matters because TFRestormer divides by them.
  void rates(const std::string& key, int64_t headWidth) {
    std::vector<float> v;
    for (int64_t i = 0; i < headWidth / 2; ++i) {
      v.push_back(static_cast<float>(std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(headWidth))));
    }
    out_[key] = compute::fromValues(v, {headWidth / 2});
  }

 private:
  const TestWeightsShape& shape_;
  std::map<std::string, Array>& out_;
  std::mt19937_64 rng_;
};

}  // namespace

std::map<std::string, Array> makeTestWeights(const TestWeightsShape& s) {
  auto require = [](bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(std::string("test weights: ") + what);
  };
  require(s.channels > 0 && s.channels % 4 == 0 && s.channels <= 256, "C must be a multiple of 4 up to 256");
  require(s.decoderChannels > 0 && s.decoderChannels % 4 == 0 && s.decoderChannels <= 256,
          "C' must be a multiple of 4 up to 256");
  // Each rotation rate covers two channels of a head, so C = 64 passes with heads of 16 and C = 12
  // fails with heads of 3.
  require((s.channels / 4) % 2 == 0 && (s.decoderChannels / 4) % 2 == 0, "head widths C/4 and C'/4 must be even");
  require(s.hidden > 0 && s.hidden % 4 == 0, "H must be a multiple of 4");
  require(s.projectedRows > 0, "K must be positive");
  require(s.columns >= 961, "shared.Ekv1 needs 961 columns or more");
  // The forward pass takes one row for each bin from 161 to 960, which makes 800.
  require(s.maskRows >= 800, "up.mask_token needs 800 rows or more");
  // TFRestormer counts 64 blocks in a row as none, so 63 is the most it can load.
  require(s.encoderBlocks >= 1 && s.encoderBlocks <= 63 && s.decoderBlocks >= 1 && s.decoderBlocks <= 63,
          "block counts must be 1 ... 63");
  require(s.magnitudeOutputs == 1 || s.magnitudeOutputs == 2, "m must be 1 or 2");
  require(s.dtype == Dtype::float16 || s.dtype == Dtype::float32, "float16 or float32 weights only");

  std::map<std::string, Array> w;
  Maker make(s, w);
  const int64_t c = s.channels, cd = s.decoderChannels;

  // The fan-in of 18 is a 3 × 3 patch of real and imaginary parts.
  make.linear("input_embed.embed.weight", {c, 3, 3, 2}, 18);
  make.normal("input_embed.embed.bias", {c}, 0.02);
  make.norm("input_embed.layernorm", c);
  make.rates("encoder.rope.freqs", c / 4);
  make.rates("decoder.rope.freqs", cd / 4);
  make.normal("shared.Ekv1", {s.projectedRows, s.columns}, 1.0 / std::sqrt(961.0));
  make.norm("encoder.layer_norm", c);
  make.linear("up.proj.weight", {cd, c}, c);
  make.normal("up.proj.bias", {cd}, 0.02);
  make.normal("up.mask_token", {1, s.maskRows, 1, cd}, 1.0);
  make.norm("up.layernorm", cd);
  make.norm("decoder.layer_norm", cd);
  make.linear("estimator.mag.out.0.weight", {s.magnitudeOutputs, 3, 3, cd}, 9 * cd);
  make.normal("estimator.mag.out.0.bias", {s.magnitudeOutputs}, 0.02);
  make.linear("estimator.phase.out.0.weight", {2, 3, 3, cd}, 9 * cd);
  make.normal("estimator.phase.out.0.bias", {2}, 0.02);

  for (int i = 0; i < s.encoderBlocks; ++i) {
    const std::string p = "encoder.tf_block." + std::to_string(i);
    const std::string a = p + ".frame_wise_block.block", q = p + ".freq_wise_block.block";
    for (const std::string& f : {a + ".ffn_1", a + ".ffn_2", q + ".ffn_1", q + ".ffn_2"}) make.feedForward(f, c);
    make.norm(a + ".sa.layer_norm", c);
    make.selfAttention(a, ".sa.block", c);
    make.norm(q + ".sa.layer_norm", c);
    make.selfAttention(q, ".sa.block", c);
  }
  for (int j = 0; j < s.decoderBlocks; ++j) {
    const std::string p = "decoder.tf_block." + std::to_string(j);
    const std::string a = p + ".frame_wise_block.block", q = p + ".freq_wise_block.block";
    // The decoder's frame part has one feed-forward, named without a number, where the encoder's
    // has two; TFRestormer counts decoder blocks by that name.
    for (const std::string& f : {a + ".ffn", q + ".ffn_1", q + ".ffn_2"}) make.feedForward(f, cd);
    make.norm(a + ".sa.layer_norm", cd);
    make.selfAttention(a, ".sa.block", cd);
    make.norm(q + ".sa.layer_norm", cd);
    make.selfAttention(q, ".sa.block", cd);
    make.norm(a + ".ca.layer_norm_q", cd);
    make.linear(a + ".ca.block.q.weight", {cd, cd}, cd);
    // Keys and values are projected from the encoder's width C and queries from C', which lets the
    // two widths differ.
    make.linear(a + ".ca.block.kv.weight", {2 * cd, c}, c);
    make.linear(a + ".ca.block.aggregate_heads.0.weight", {cd, cd}, cd, 0.5);
  }

  const WinogradMatrices m = winogradF67();
  w["winograd6.AT"] = compute::fromValues(m.at, {kOut, kIn});
  w["winograd6.BT"] = compute::fromValues(m.bt, {kIn, kIn});
  w["winograd6.G"] = compute::fromValues(m.g, {kIn, kTaps});
  return w;
}

}  // namespace nrv::voice
