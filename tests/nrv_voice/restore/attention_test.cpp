// The attention layers against a plain double-precision formulation.
#include "nrv_voice/restore/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/nrv_voice/restore/model_fixtures.h"

namespace nrv::voice {
namespace {

using namespace nrv::test;
using Matrix = std::vector<std::vector<double>>;

// Reads a row-major block that starts at offset, so one sequence of a batch can be taken out by
// passing b * rows * cols.
Matrix rowsOf(const std::vector<float>& v, int64_t offset, int64_t rows, int64_t cols) {
  Matrix m(static_cast<size_t>(rows), std::vector<double>(static_cast<size_t>(cols)));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) m[r][c] = v[offset + r * cols + c];
  }
  return m;
}

// a · bᵀ
Matrix timesTransposed(const Matrix& a, const Matrix& b) {
  // Weights are stored as [outputs, inputs], so multiplying by the transposed weight applies a
  // linear layer without bias to each row of a. The sums rely on out starting at zero.
  Matrix out(a.size(), std::vector<double>(b.size()));
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < b.size(); ++j) {
      for (size_t k = 0; k < b[j].size(); ++k) out[i][j] += a[i][k] * b[j][k];
    }
  }
  return out;
}

Matrix columns(const Matrix& a, size_t from, size_t count) {
  Matrix out(a.size());
  // There is no range check: from + count must not exceed the row length.
  for (size_t i = 0; i < a.size(); ++i) out[i].assign(a[i].begin() + from, a[i].begin() + from + count);
  return out;
}

// Four-head attention of one sequence: q [L, D], k and v [S, D] (heads side
// by side) → [L, D].
Matrix attend(const Matrix& q, const Matrix& k, const Matrix& v) {
  // The width must be divisible by 4, since each head takes a quarter of the columns.
  const size_t width = q[0].size(), d = width / 4;
  Matrix out(q.size(), std::vector<double>(width));
  for (size_t h = 0; h < 4; ++h) {
    const Matrix qh = columns(q, h * d, d), kh = columns(k, h * d, d), vh = columns(v, h * d, d);
    Matrix s = timesTransposed(qh, kh);
    for (size_t i = 0; i < s.size(); ++i) {
      // The largest scaled score is subtracted before exp, so the largest term is exactly 1 and
      // nothing overflows. Scores of 1000 and 999 become 1 and about 0.37, and the ratio between
      // them is unchanged.
      double top = -1e300, total = 0;
      for (double x : s[i]) top = std::max(top, x / std::sqrt(double(d)));
      // The assignment inside the sum replaces each score by its exponential while adding it up;
      // the division by the total follows where the values are weighted.
      for (double& x : s[i]) total += (x = std::exp(x / std::sqrt(double(d)) - top));
      for (size_t j = 0; j < vh.size(); ++j) {
        for (size_t c = 0; c < d; ++c) out[i][h * d + c] += s[i][j] / total * vh[j][c];
      }
    }
  }
  return out;
}

// Keys or values [S, D] projected along S by e [K, ≥ S].
Matrix projectRows(const Matrix& e, const Matrix& t) {
  // Turns S rows into K, so attention afterwards scores each query against K rows instead of S.
  // Columns of e past S are not read.
  Matrix out(e.size(), std::vector<double>(t[0].size()));
  for (size_t r = 0; r < e.size(); ++r) {
    for (size_t s = 0; s < t.size(); ++s) {
      for (size_t c = 0; c < t[0].size(); ++c) out[r][c] += e[r][s] * t[s][c];
    }
  }
  return out;
}

void expectClose(const Array& got, const std::vector<Matrix>& want, double tolerance) {
  const std::vector<float> g = compute::toFloats(got);
  size_t i = 0;
  for (const Matrix& m : want) {
    for (const auto& row : m) {
      for (double v : row) {
        // The tolerance is absolute near zero and grows with the value: 1e-4 becomes 4e-4 for a
        // wanted 3. A NaN in the result fails here, which is what makes the NaN columns of the
        // projection work as a check.
        ASSERT_NEAR(g[i], v, tolerance * (1 + std::fabs(v))) << "element " << i;
        ++i;
      }
    }
  }
  // Nothing may be left over in the result. The callers assert its shape first, so the reads above
  // stay in range.
  ASSERT_EQ(i, g.size());
}

// ekv [8, 961] whose columns from `used` on are NaN: a result that reads them is NaN.
Array sharedProjection(int64_t used) {
  std::vector<float> e = randomValues(8 * 961, 77, -0.1f, 0.1f);
  for (int64_t r = 0; r < 8; ++r) {
    // With used = 961 this loop does nothing and the projection is finite throughout.
    for (int64_t c = used; c < 961; ++c) e[r * 961 + c] = std::numeric_limits<float>::quiet_NaN();
  }
  return compute::fromValues(e, {8, 961});
}

TEST(BinAttention, SelfAttentionUsesTheFirstLColumns) {
  // Two sequences of 13 rows, with 4 columns for each of the four heads.
  const int64_t n = 2, length = 13, width = 16;
  WeightMap w;
  w["a.qkv.weight"] = randomArray({3 * width, width}, 1, 0.3f);
  w["a.aggregate_heads.0.weight"] = randomArray({width, width}, 2, 0.3f);
  const Array x = randomArray({n, length, width}, 3, 1.0f);
  // Just the first 13 of 961 columns are finite, so using the projection beyond the sequence
  // length would turn the result into NaN.
  const Array ekv = sharedProjection(length);
  const Array got = binAttention(w, ekv, x, "a");
  ASSERT_EQ(got.shape(), (Shape{n, length, width}));

  const std::vector<float> xs = compute::toFloats(x), wq = compute::toFloats(w["a.qkv.weight"]);
  // The reference cuts the NaN columns off before it multiplies.
  const Matrix e = columns(rowsOf(compute::toFloats(ekv), 0, 8, 961), 0, length);
  const Matrix qkv = rowsOf(wq, 0, 3 * width, width), out = rowsOf(compute::toFloats(w["a.aggregate_heads.0.weight"]), 0, width, width);
  std::vector<Matrix> want;
  for (int64_t b = 0; b < n; ++b) {
    const Matrix z = timesTransposed(rowsOf(xs, b * length * width, length, width), qkv);
    // One weight yields queries, keys and values side by side, in this order and each 16 wide.
    const Matrix q = columns(z, 0, width), k = columns(z, width, width), v = columns(z, 2 * width, width);
    // Keys and values are projected from 13 rows to 8 while the queries keep their 13, so the
    // scores are 13 by 8 and the output still has one row per query.
    want.push_back(timesTransposed(attend(q, projectRows(e, k), projectRows(e, v)), out));
  }
  expectClose(got, want, 1e-4);
}

TEST(BinAttention, MemoryOf300BinsWith661Queries) {
  // There are more queries than memory rows, and the two widths differ. The projection has to be
  // cut to the 300 memory rows: cutting it to the 661 queries would reach its NaN columns.
  const int64_t queries = 661, bins = 300, width = 16, memoryWidth = 8;
  WeightMap w;
  w["ca.q.weight"] = randomArray({width, width}, 4, 0.3f);
  w["ca.kv.weight"] = randomArray({2 * width, memoryWidth}, 5, 0.3f);
  w["ca.aggregate_heads.0.weight"] = randomArray({width, width}, 6, 0.3f);
  const Array x = randomArray({1, queries, width}, 7, 1.0f);
  const Array memory = randomArray({1, bins, memoryWidth}, 8, 1.0f);
  const Array ekv = sharedProjection(bins);
  const Array got = binAttention(w, ekv, x, "ca", &memory);
  ASSERT_EQ(got.shape(), (Shape{1, queries, width}));

  const Matrix q = timesTransposed(rowsOf(compute::toFloats(x), 0, queries, width),
                                   rowsOf(compute::toFloats(w["ca.q.weight"]), 0, width, width));
  const Matrix kv = timesTransposed(rowsOf(compute::toFloats(memory), 0, bins, memoryWidth),
                                    rowsOf(compute::toFloats(w["ca.kv.weight"]), 0, 2 * width, memoryWidth));
  const Matrix e = columns(rowsOf(compute::toFloats(ekv), 0, 8, 961), 0, bins);
  // Queries come from x, but keys and values come from the memory: its 8 columns are mapped to 32,
  // the first 16 being the keys.
  const Matrix a = attend(q, projectRows(e, columns(kv, 0, width)), projectRows(e, columns(kv, width, width)));
  expectClose(got, {timesTransposed(a, rowsOf(compute::toFloats(w["ca.aggregate_heads.0.weight"]), 0, width, width))},
              1e-4);
}

TEST(BinAttention, MissingWeightIsAnIncompleteModel) {
  WeightMap w;
  // The first weight is present and has a valid shape, so the error must come from the second one
  // and name its full key.
  w["a.qkv.weight"] = randomArray({48, 16}, 1, 0.3f);
  try {
    binAttention(w, sharedProjection(961), randomArray({1, 5, 16}, 2, 1.0f), "a");
    FAIL() << "no error";
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.message(), "The voice model file is incomplete (a.aggregate_heads.0.weight).");
  }
}

// frameAttention of x [N, T, D] in double, with frame t rotated as frame t + offset.
std::vector<Matrix> referenceFrameAttention(const WeightMap& w, const Array& x, const std::vector<float>& rope,
                                            int offset) {
  // The width must be divisible by 8: four heads, each made up of pairs of columns that are
  // rotated together.
  const int64_t n = x.dim(0), frames = x.dim(1), width = x.dim(2), d = width / 4;
  const std::vector<float> xs = compute::toFloats(x), lw = compute::toFloats(w.at("f.layer_norm.weight")),
                           lb = compute::toFloats(w.at("f.layer_norm.bias"));
  const Matrix qkv = rowsOf(compute::toFloats(w.at("f.block.qkv.weight")), 0, 3 * width, width);
  const Matrix out = rowsOf(compute::toFloats(w.at("f.block.aggregate_heads.0.weight")), 0, width, width);
  std::vector<Matrix> result;
  for (int64_t b = 0; b < n; ++b) {
    Matrix h = rowsOf(xs, b * frames * width, frames, width);
    // Kept before the normalization overwrites h, because the unnormalized input is added back to
    // the output at the end.
    const Matrix input = h;
    for (auto& row : h) {
      double mu = 0, var = 0;
      for (double v : row) mu += v / width;
      // The variance is divided by the width, not by width - 1, and 1e-5 is added under the root,
      // which also keeps a constant row from dividing by zero.
      for (double v : row) var += (v - mu) * (v - mu) / width;
      for (int64_t c = 0; c < width; ++c) row[c] = (row[c] - mu) / std::sqrt(var + 1e-5) * lw[c] + lb[c];
    }
    const Matrix z = timesTransposed(h, qkv);
    Matrix q = columns(z, 0, width), k = columns(z, width, width);
    for (int64_t t = 0; t < frames; ++t) {
      for (int64_t head = 0; head < 4; ++head) {
        for (int64_t i = 0; i < d / 2; ++i) {
          // The angle is the position divided by the rope value, so 0.1 turns by 10 radians a
          // frame. An offset adds the same angle to queries and keys, and their dot product
          // depends just on the difference, so it cancels.
          const double theta = (t + offset) / static_cast<double>(rope[i]);
          // Queries and keys are rotated; the values are later taken from z as they are.
          for (Matrix* m : {&q, &k}) {
            double& a = (*m)[t][head * d + 2 * i];
            double& c = (*m)[t][head * d + 2 * i + 1];
            // Both old values are copied first, because a is overwritten before c is computed from
            // it.
            const double x0 = a, x1 = c;
            a = x0 * std::cos(theta) - x1 * std::sin(theta);
            c = x0 * std::sin(theta) + x1 * std::cos(theta);
          }
        }
      }
    }
    // No projection here: each frame is scored against all frames of its own sequence.
    Matrix r = timesTransposed(attend(q, k, columns(z, 2 * width, width)), out);
    for (int64_t t = 0; t < frames; ++t) {
      for (int64_t c = 0; c < width; ++c) r[t][c] += input[t][c];
    }
    result.push_back(r);
  }
  return result;
}

TEST(FrameAttention, PositionsRestartAtZeroAndOnlyDistancesMatter) {
  const int64_t frames = 20, width = 16;
  WeightMap w;
  w["f.layer_norm.weight"] = randomArray({width}, 1, 1.0f);
  w["f.layer_norm.bias"] = randomArray({width}, 2, 0.2f);
  w["f.block.qkv.weight"] = randomArray({3 * width, width}, 3, 0.5f);
  w["f.block.aggregate_heads.0.weight"] = randomArray({width, width}, 4, 0.3f);
  // With a width of 16 each head has 4 columns, that is two pairs, hence two values.
  const std::vector<float> rope = {1.0f, 0.1f};  // inverse rates: 1 and 10 radians a frame
  // The second sequence repeats the first: its frames count from 0 again.
  std::vector<float> xs = randomValues(frames * width, 5, -1.0f, 1.0f);
  xs.insert(xs.end(), xs.begin(), xs.end());
  const Array x = compute::fromValues(xs, {2, frames, width});
  const Array got = frameAttention(w, x, "f", compute::fromValues(rope, {2}));
  ASSERT_EQ(got.shape(), x.shape());
  const std::vector<float> g = compute::toFloats(got);
  // The comparison is exact on purpose. If frame numbers ran on into the second sequence, the
  // results would differ by no more than rounding, since only distances matter, and a tolerance
  // would hide it.
  EXPECT_TRUE(std::equal(g.begin(), g.begin() + frames * width, g.begin() + frames * width));
  // Rotating every frame further by the same whole number of frames changes nothing.
  for (int offset : {0, 37}) expectClose(got, referenceFrameAttention(w, x, rope, offset), 2e-4);
}

}  // namespace
}  // namespace nrv::voice
