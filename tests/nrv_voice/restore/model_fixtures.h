// Small pieces of voice model files for the restoration tests: correct
// F(6, 7) Winograd matrices, random feed-forward blocks, and the plain
// formula of a feed-forward block to check the Winograd kernels against.
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/restore/weights.h"

namespace nrv::test {

using voice::compute::Array;
using voice::compute::Dtype;
using voice::compute::Shape;
using voice::WeightMap;
namespace compute = voice::compute;

struct Matrices {
  Array at, bt, g;  // [6, 12], [12, 12], [12, 7], float32
};

// Toom-Cook F(6, 7) for correlation at the points 0, ±1, ±2, ±1/2, ±3, ±1/3
// and infinity: with V the Vandermonde matrix of the 12 points (infinity
// picking the leading coefficient), AT = V[:, ..<6]ᵀ, G = V[:, ..<7] and
// BT = (V⁻¹)ᵀ, so that AT · ((G · w) ⊙ (BT · d)) correlates w with d.
inline Matrices winogradMatrices() {
  const double points[11] = {0, 1, -1, 2, -2, 0.5, -0.5, 3, -3, 1.0 / 3, -1.0 / 3};
  double v[12][12] = {};
  for (int j = 0; j < 11; ++j) {
    for (int i = 0; i < 12; ++i) v[j][i] = std::pow(points[j], i);
  }
  // Inverse of the full 12 x 12 matrix by Gauss-Jordan elimination.
  double a[12][24] = {};
  for (int j = 0; j < 12; ++j) {
    for (int i = 0; i < 12; ++i) a[j][i] = j == 11 ? (i == 11 ? 1.0 : 0.0) : v[j][i];
    a[j][12 + j] = 1.0;
  }
  for (int col = 0; col < 12; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 12; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    for (int i = 0; i < 24; ++i) std::swap(a[col][i], a[pivot][i]);
    const double p = a[col][col];
    for (int i = 0; i < 24; ++i) a[col][i] /= p;
    for (int r = 0; r < 12; ++r) {
      if (r == col) continue;
      const double f = a[r][col];
      for (int i = 0; i < 24; ++i) a[r][i] -= f * a[col][i];
    }
  }
  std::vector<float> at(72), bt(144), g(84);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 12; ++j) at[i * 12 + j] = static_cast<float>(j == 11 ? (i == 5 ? 1.0 : 0.0) : v[j][i]);
  }
  for (int j = 0; j < 12; ++j) {
    for (int k = 0; k < 7; ++k) g[j * 7 + k] = static_cast<float>(j == 11 ? (k == 6 ? 1.0 : 0.0) : v[j][k]);
    for (int l = 0; l < 12; ++l) bt[j * 12 + l] = static_cast<float>(a[l][12 + j]);  // (V⁻¹)ᵀ
  }
  return {compute::fromValues(at, {6, 12}), compute::fromValues(bt, {12, 12}), compute::fromValues(g, {12, 7})};
}

inline std::vector<float> randomValues(int64_t count, unsigned seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(static_cast<size_t>(count));
  for (float& x : v) x = dist(rng);
  return v;
}

inline Array randomArray(const Shape& shape, unsigned seed, float scale, Dtype dtype = Dtype::float32) {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  return compute::fromValues(randomValues(count, seed, -scale, scale), shape, dtype);
}

// The six arrays of one feed-forward block of width c and hidden width h,
// scaled like trained weights (about 1 / sqrt(fan-in)).
inline void addFeedForward(WeightMap& w, const std::string& prefix, int64_t c, int64_t h, unsigned seed,
                           Dtype dtype = Dtype::float16) {
  w[prefix + ".layernorm.weight"] = compute::fromValues(randomValues(c, seed, 0.5f, 1.5f), {c}, dtype);
  w[prefix + ".layernorm.bias"] = randomArray({c}, seed + 1, 0.2f, dtype);
  w[prefix + ".net1.weight"] = randomArray({2 * h, 7, c}, seed + 2, 1.0f / std::sqrt(7.0f * c), dtype);
  w[prefix + ".net1.bias"] = randomArray({2 * h}, seed + 3, 0.2f, dtype);
  w[prefix + ".net2.weight"] = randomArray({c, 7, h}, seed + 4, 1.0f / std::sqrt(7.0f * h), dtype);
  w[prefix + ".net2.bias"] = randomArray({c}, seed + 5, 0.2f, dtype);
}

// The feed-forward block as a plain formula in double precision: layer
// norm, convolution of 7 taps with padding 3, SiLU gate, convolution back,
// half residual. x [N, L, C].
inline std::vector<double> referenceFeedForward(const WeightMap& w, const std::string& prefix, const Array& x) {
  const int64_t n = x.dim(0), len = x.dim(1), c = x.dim(2);
  const std::vector<float> xs = compute::toFloats(x);
  const std::vector<float> lw = compute::toFloats(w.at(prefix + ".layernorm.weight"));
  const std::vector<float> lb = compute::toFloats(w.at(prefix + ".layernorm.bias"));
  const std::vector<float> w1 = compute::toFloats(w.at(prefix + ".net1.weight"));
  const std::vector<float> b1 = compute::toFloats(w.at(prefix + ".net1.bias"));
  const std::vector<float> w2 = compute::toFloats(w.at(prefix + ".net2.weight"));
  const std::vector<float> b2 = compute::toFloats(w.at(prefix + ".net2.bias"));
  const int64_t h = static_cast<int64_t>(b1.size()) / 2;
  std::vector<double> out(xs.size());
  std::vector<double> ln(static_cast<size_t>(len * c)), y(static_cast<size_t>(len * h));
  for (int64_t b = 0; b < n; ++b) {
    const float* xb = xs.data() + b * len * c;
    for (int64_t i = 0; i < len; ++i) {
      double mu = 0, var = 0;
      for (int64_t ch = 0; ch < c; ++ch) mu += xb[i * c + ch];
      mu /= c;
      for (int64_t ch = 0; ch < c; ++ch) var += (xb[i * c + ch] - mu) * (xb[i * c + ch] - mu);
      var /= c;
      for (int64_t ch = 0; ch < c; ++ch) {
        ln[i * c + ch] = (xb[i * c + ch] - mu) / std::sqrt(var + 1e-5) * lw[ch] + lb[ch];
      }
    }
    for (int64_t i = 0; i < len; ++i) {
      for (int64_t o = 0; o < h; ++o) {
        double g = b1[o], v = b1[h + o];
        for (int k = 0; k < 7; ++k) {
          const int64_t p = i - 3 + k;
          if (p < 0 || p >= len) continue;
          for (int64_t ch = 0; ch < c; ++ch) {
            g += w1[(o * 7 + k) * c + ch] * ln[p * c + ch];
            v += w1[((h + o) * 7 + k) * c + ch] * ln[p * c + ch];
          }
        }
        y[i * h + o] = g / (1 + std::exp(-g)) * v;
      }
    }
    for (int64_t i = 0; i < len; ++i) {
      for (int64_t o = 0; o < c; ++o) {
        double r = b2[o];
        for (int k = 0; k < 7; ++k) {
          const int64_t p = i - 3 + k;
          if (p < 0 || p >= len) continue;
          for (int64_t ch = 0; ch < h; ++ch) r += w2[(o * 7 + k) * h + ch] * y[p * h + ch];
        }
        out[(b * len + i) * c + o] = xb[i * c + o] + 0.5 * r;
      }
    }
  }
  return out;
}

}  // namespace nrv::test
