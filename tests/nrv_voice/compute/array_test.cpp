// Every engine operation against a plain reference loop, with float32 and
// float16 storage, with the plain loops and with each level of vector kernels
// the CPU runs.
#include "nrv_voice/compute/array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "nrv_voice/compute/internal.h"
#include "nrv_voice/compute/vector_kernels.h"
#include "nrv_voice/compute/winograd.h"

namespace nrv::voice::compute {
namespace {

// Models float16 storage by a round trip through the half format, so a reference loop can compute
// in float and round where the engine stores.
float roundTo(Dtype dtype, float v) { return dtype == Dtype::float16 ? halfToFloat(floatToHalf(v)) : v; }

// Random array and its values as stored (rounded to the storage type).
struct Sample {
  Array array;
  std::vector<float> values;
};

Sample randomArray(const Shape& shape, Dtype dtype, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  std::vector<float> v(static_cast<size_t>(n));
  // Rounding comes before the array is made, so the reference loops start from exactly what the
  // engine reads. Otherwise the rounding of the inputs would look like an error of the operation.
  // The fixed seed makes a failure repeatable.
  for (float& x : v) x = roundTo(dtype, dist(rng));
  return {fromValues(v, shape, dtype), v};
}

int64_t product(const Shape& s) {
  // Starting from 1 gives an empty shape one element, as a scalar has; a zero length on an axis
  // gives 0.
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

// Row-major index of `flat` in `shape` mapped onto an operand of shape `of` under broadcasting.
int64_t broadcastIndex(int64_t flat, const Shape& shape, const Shape& of) {
  // Peels coordinates off from the last axis, with both shapes aligned at their right ends. Flat
  // 17 in {2, 3, 4} is (1, 1, 1); for an operand of shape {3, 1} the last axis has length 1 and
  // adds nothing, the middle one adds 1 * 1, and the first has no counterpart, so the index is 1.
  int64_t index = 0, stride = 1;
  for (int i = static_cast<int>(shape.size()) - 1, j = static_cast<int>(of.size()) - 1; i >= 0; --i, --j) {
    const int64_t coordinate = flat % shape[i];
    flat /= shape[i];
    if (j >= 0) {
      if (of[j] != 1) index += coordinate * stride;
      stride *= of[j];
    }
  }
  return index;
}

// Results within `tolerance` (relative above 1, absolute below) of the
// reference, which float16 results see rounded to float16, plus one float16
// step for them: the float32 sums may fall on the other side of a rounding
// boundary.
void expectNear(const std::vector<float>& got, const std::vector<float>& want, Dtype dtype, float tolerance) {
  // A failed ASSERT in a helper leaves just the helper; the calling test goes on to its next
  // statement.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const float w = roundTo(dtype, want[i]);
    // For a float16 result of 4 at tolerance 1e-5 this allows 4 / 1024 + 4e-5, about 0.0039. The
    // floor of 6e-8 is just above the smallest float16 step, 2^-24, and covers results near zero.
    const float allowed = (dtype == Dtype::float16 ? std::max(std::abs(w) / 1024.0f, 6e-8f) : 0.0f) +
                          tolerance * std::max(1.0f, std::abs(w));
    ASSERT_NEAR(got[i], w, allowed) << "element " << i;
  }
}

using detail::VectorLevel;

// These strings become part of the test names, where GoogleTest takes letters, digits and
// underscores.
std::string levelName(VectorLevel level) {
  switch (level) {
    case VectorLevel::plain: return "plain";
    case VectorLevel::avx2: return "avx2";
    case VectorLevel::avx512: return "avx512";
  }
  return "?";
}

class EngineTest : public ::testing::TestWithParam<std::tuple<Dtype, VectorLevel>> {
 protected:
  void SetUp() override {
    dtype = std::get<0>(GetParam());
    const VectorLevel level = std::get<1>(GetParam());
    // The comparison relies on the levels being ordered from weakest to strongest. A skip here
    // keeps the test body from running kernels whose instructions the CPU lacks.
    if (level > detail::cpuVectorLevel()) GTEST_SKIP() << "this CPU has no " << levelName(level);
    detail::setVectorLevel(level);
  }
  // The level outlives a test, so it is put back to the CPU's best for the tests that don't use
  // this fixture. GoogleTest calls this after a skip as well.
  void TearDown() override { detail::setVectorLevel(detail::cpuVectorLevel()); }
  Dtype dtype = Dtype::float32;
};

// Two storage types times three levels make six instances of each TEST_P below.
INSTANTIATE_TEST_SUITE_P(Storage, EngineTest,
                         ::testing::Combine(::testing::Values(Dtype::float32, Dtype::float16),
                                            ::testing::Values(VectorLevel::plain, VectorLevel::avx2,
                                                              VectorLevel::avx512)),
                         [](const auto& info) {
                           return nameOf(std::get<0>(info.param)) + "_" + levelName(std::get<1>(info.param));
                         });

TEST_P(EngineTest, BinaryOperationsBroadcastAndRoundOnce) {
  // Pairs cover equal shapes, missing leading axes, stretching on both sides at once ({5, 1} with
  // {1, 7} gives {5, 7}), a scalar, and long rows and axes whose lengths are no power of two.
  const std::vector<std::pair<Shape, Shape>> shapes = {
      {{2, 3, 4}, {2, 3, 4}}, {{2, 3, 4}, {4}},       {{2, 1, 4}, {1, 3, 1}}, {{5, 1}, {1, 7}},
      {{}, {3}},              {{3, 1100}, {3, 1100}}, {{1, 961, 1, 4}, {2, 961, 3, 4}}, {{2, 5, 3}, {2, 1, 1}},
  };
  struct Op {
    const char* name;
    Array (*engine)(const Array&, const Array&);
    float (*reference)(float, float);
  };
  const Op ops[] = {
      {"add", add, [](float a, float b) { return a + b; }},
      {"subtract", subtract, [](float a, float b) { return a - b; }},
      {"multiply", multiply, [](float a, float b) { return a * b; }},
      {"divide", divide, [](float a, float b) { return a / b; }},
      {"logaddexp", logaddexp, [](float a, float b) {
         // Taking out the larger operand keeps the exponent at or below 0, so exp cannot overflow.
         // For a = b = 0 the result is log1p(1) = 0.693.
         const float hi = std::max(a, b), lo = std::min(a, b);
         return hi + std::log1p(std::exp(lo - hi));
       }},
  };
  unsigned seed = 1;
  for (const auto& [sa, sb] : shapes) {
    const Sample a = randomArray(sa, dtype, seed++);
    // The second operand stays within 0.5 to 3, so no divisor comes near zero.
    const Sample b = randomArray(sb, dtype, seed++, 0.5f, 3.0f);
    const Shape out = detail::broadcastShapes(sa, sb, "test");
    for (const Op& op : ops) {
      const Array r = op.engine(a.array, b.array);
      ASSERT_EQ(r.shape(), out) << op.name;
      ASSERT_EQ(r.dtype(), dtype);
      const std::vector<float> got = toFloats(r);
      for (int64_t i = 0; i < product(out); ++i) {
        // The reference computes in float and rounds to storage once at the end. The comparison is
        // exact, so an engine that rounded an intermediate value could fail here.
        const float want = roundTo(dtype, op.reference(a.values[broadcastIndex(i, out, sa)],
                                                       b.values[broadcastIndex(i, out, sb)]));
        ASSERT_EQ(got[i], want) << op.name << " element " << i;
      }
    }
  }
}

TEST_P(EngineTest, UnaryOperations) {
  // No input is negative: sqrt would give NaN, which never equals itself. The largest, exp(4) =
  // 54.6, is far inside the float16 range.
  const Sample a = randomArray({3, 700}, dtype, 7, 0.0f, 4.0f);
  struct Op {
    Array (*engine)(const Array&);
    float (*reference)(float);
  };
  const Op ops[] = {{sqrt, [](float x) { return std::sqrt(x); }},
                    {tanh, [](float x) { return std::tanh(x); }},
                    {exp, [](float x) { return std::exp(x); }}};
  for (const Op& op : ops) {
    const std::vector<float> got = toFloats(op.engine(a.array));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], roundTo(dtype, op.reference(a.values[i])));
  }
}

TEST_P(EngineTest, ScalarOperandsTakeTheArrayType) {
  const Sample a = randomArray({4, 5}, dtype, 8, 0.5f, 2.0f);
  const std::vector<float> got = toFloats(1.0f / (a.array * 3.0f + 1e-3f));
  EXPECT_EQ((a.array / 2.0f).dtype(), dtype);
  for (size_t i = 0; i < got.size(); ++i) {
    // The scalar is rounded to the array's type before it is used, and the result of each step is
    // rounded again. In float16 the constant 1e-3 becomes about 0.0010004, so a reference with the
    // unrounded scalar could differ.
    const float scaled = roundTo(dtype, a.values[i] * roundTo(dtype, 3.0f));
    const float shifted = roundTo(dtype, scaled + roundTo(dtype, 1e-3f));
    ASSERT_EQ(got[i], roundTo(dtype, 1.0f / shifted));
  }
}

TEST_P(EngineTest, ReductionsOverAxes) {
  const Shape shape = {2, 3, 4, 5};
  const Sample a = randomArray(shape, dtype, 9);
  const std::vector<std::vector<int>> axesSets = {{}, {1, 2}, {-1}, {0}, {0, 3}, {1}};
  for (const auto& axes : axesSets) {
    // An empty axis list means a reduction over the whole array. Negative axes count from the end:
    // (-1 + 4) % 4 = 3.
    std::vector<bool> reduced(4, axes.empty());
    for (int ax : axes) reduced[(ax + 4) % 4] = true;
    Shape keptShape;
    for (int i = 0; i < 4; ++i) keptShape.push_back(reduced[i] ? 1 : shape[i]);
    std::vector<float> s(product(keptShape), 0.0f), m(product(keptShape), -INFINITY);
    std::vector<int> count(product(keptShape), 0);
    for (int64_t i = 0; i < product(shape); ++i) {
      // Mapping onto the kept shape sends the elements of one group to the same slot. With axes
      // {1, 2} the kept shape is {2, 1, 1, 5}, and flat 60, at (1, 0, 0, 0), lands in slot 5.
      const int64_t o = broadcastIndex(i, shape, keptShape);
      s[o] += a.values[i];
      m[o] = std::max(m[o], a.values[i]);
      ++count[o];
    }
    std::vector<float> meanRef(s.size());
    for (size_t i = 0; i < s.size(); ++i) meanRef[i] = s[i] / count[i];
    const Array rs = sum(a.array, axes, true);
    EXPECT_EQ(rs.shape(), keptShape);
    expectNear(toFloats(rs), s, dtype, 1e-5f);
    expectNear(toFloats(mean(a.array, axes)), meanRef, dtype, 1e-5f);
    // A maximum is one of the inputs, so it needs no tolerance for summing; for float32 this is an
    // exact comparison.
    expectNear(toFloats(max(a.array, axes)), m, dtype, 0.0f);
  }
  EXPECT_EQ(sum(a.array, {1, 2}).shape(), (Shape{2, 5}));
}

TEST_P(EngineTest, LayoutOperations) {
  // Transposes over every permutation of 4 axes, large enough for the tiled path.
  const Shape shape = {3, 40, 5, 37};
  const Sample a = randomArray(shape, dtype, 10);
  // next_permutation returns false on passing the last order, so starting from the sorted one
  // visits all 24.
  std::vector<int> perm = {0, 1, 2, 3};
  do {
    const Array t = transpose(a.array, perm);
    const std::vector<float> got = toFloats(t);
    const std::vector<int64_t> strides = detail::contiguousStrides(shape);
    for (int64_t i = 0; i < t.size(); ++i) {
      // Splits the output index into coordinates and steps through the source by the stride of the
      // axis each came from. The strides are {7400, 185, 37, 1}; for perm {1, 0, 2, 3}, output 185
      // is coordinate 1 on output axis 1, which is source axis 0, so the source index is 7400.
      int64_t rest = i, src = 0;
      for (int ax = 3; ax >= 0; --ax) {
        src += (rest % t.shape()[ax]) * strides[perm[ax]];
        rest /= t.shape()[ax];
      }
      ASSERT_EQ(got[i], a.values[src]);
    }
  } while (std::next_permutation(perm.begin(), perm.end()));

  // The attention's 5-axis transposes: rows gathered in blocks over two axes
  // whose lengths are not whole blocks.
  const std::vector<std::pair<Shape, std::vector<int>>> wide = {{{20, 17, 3, 4, 8}, {2, 3, 1, 0, 4}},
                                                                {{4, 33, 18, 2, 8}, {2, 0, 1, 3, 4}}};
  for (const auto& [wideShape, axes] : wide) {
    const Sample w = randomArray(wideShape, dtype, 15);
    const Array t = transpose(w.array, axes);
    const std::vector<float> got = toFloats(t);
    const std::vector<int64_t> strides = detail::contiguousStrides(wideShape);
    for (int64_t i = 0; i < t.size(); ++i) {
      int64_t rest = i, src = 0;
      for (int ax = 4; ax >= 0; --ax) {
        src += (rest % t.shape()[ax]) * strides[axes[ax]];
        rest /= t.shape()[ax];
      }
      ASSERT_EQ(got[i], w.values[src]);
    }
  }

  // The arguments are axis, first and end, with the end left out: rows 5 to 8. Output row 1 is
  // therefore source row 6, as the check below uses.
  const Array s = slice(a.array, 1, 5, 9);
  EXPECT_EQ(s.shape(), (Shape{3, 4, 5, 37}));
  EXPECT_EQ(toFloats(s)[37 * 5 + 2], a.values[(6 * 5) * 37 + 2]);
  // take has the index before the axis, the reverse of slice, and removes the axis it picks from.
  const Array tk = take(a.array, 2, 0);
  EXPECT_EQ(tk.shape(), (Shape{40, 5, 37}));
  EXPECT_EQ(toFloats(tk)[11], a.values[2 * 40 * 5 * 37 + 11]);
  EXPECT_EQ(reshape(a.array, {3, -1}).shape(), (Shape{3, 40 * 5 * 37}));

  const Sample b = randomArray({3, 2, 5, 37}, dtype, 11);
  const Array c = concatenate({a.array, b.array}, 1);
  ASSERT_EQ(c.shape(), (Shape{3, 42, 5, 37}));
  const std::vector<float> cv = toFloats(c);
  // Along the joined axis rows 0 to 39 come from a and rows 40 and 41 from b, so row 40 is row 0
  // of b and row 39 the last of a.
  EXPECT_EQ(cv[(1 * 42 + 40) * 5 * 37 + 3], b.values[(1 * 2) * 5 * 37 + 3]);
  EXPECT_EQ(cv[(2 * 42 + 39) * 5 * 37 + 4], a.values[(2 * 40 + 39) * 5 * 37 + 4]);

  const Sample re = randomArray({4, 3}, dtype, 12), im = randomArray({4, 3}, dtype, 13);
  // The new last axis interleaves the inputs: element i of re lands at 2 * i and that of im right
  // after it.
  const Array st = stack({re.array, im.array}, -1);
  ASSERT_EQ(st.shape(), (Shape{4, 3, 2}));
  const std::vector<float> sv = toFloats(st);
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(sv[2 * i], re.values[i]);
    ASSERT_EQ(sv[2 * i + 1], im.values[i]);
  }

  const Array bc = broadcastTo(randomArray({1, 3, 1}, dtype, 14).array, {2, 3, 4});
  const std::vector<float> bv = toFloats(bc);
  // Both positions have middle coordinate 1, the one axis that is not stretched, so they read the
  // same source element.
  EXPECT_EQ(bv[0 * 12 + 1 * 4 + 3], bv[1 * 12 + 1 * 4 + 0]);
}

TEST_P(EngineTest, MatmulBatchesAndBroadcasts) {
  const std::vector<std::pair<Shape, Shape>> shapes = {
      {{3, 4}, {4, 5}},          {{2, 3, 4, 5}, {5, 6}}, {{2, 1, 4, 5}, {3, 5, 6}},
      {{4, 5}, {2, 5, 6}},       {{40, 7, 3}, {40, 3, 9}}, {{2, 0, 3}, {3, 4}},
      {{3, 200, 5}, {3, 5, 7}},  // rows split over the threads
      {{16, 5}, {3, 5, 300}},    // few rows: columns split over the threads
  };
  // The thread count is global, so it is set back to 1 after the loop.
  setThreadCount(3);  // the batch-parallel path
  unsigned seed = 20;
  for (const auto& [sa, sb] : shapes) {
    const Sample a = randomArray(sa, dtype, seed++), b = randomArray(sb, dtype, seed++);
    const Array r = matmul(a.array, b.array);
    const int64_t m = sa[sa.size() - 2], k = sa.back(), n = sb.back();
    Shape batch = detail::broadcastShapes(Shape(sa.begin(), sa.end() - 2), Shape(sb.begin(), sb.end() - 2), "t");
    Shape out = batch;
    out.push_back(m);
    out.push_back(n);
    ASSERT_EQ(r.shape(), out);
    Shape ba(sa.begin(), sa.end() - 2), bb(sb.begin(), sb.end() - 2);
    std::vector<float> want(product(out));
    for (int64_t bi = 0; bi < product(batch); ++bi) {
      // Here broadcasting picks whole matrices, not elements. For {2, 1, 4, 5} times {3, 5, 6} the
      // batch is {2, 3}; its entry 5 is (1, 2) and uses matrix 1 of a and matrix 2 of b.
      const int64_t ia = broadcastIndex(bi, batch, ba), ib = broadcastIndex(bi, batch, bb);
      for (int64_t i = 0; i < m; ++i) {
        for (int64_t j = 0; j < n; ++j) {
          // Summing in double keeps the reference's own rounding far below the tolerance. The pair
          // with a zero row count has an empty result, so it checks the shape alone.
          double acc = 0;
          for (int64_t p = 0; p < k; ++p) acc += double(a.values[(ia * m + i) * k + p]) * b.values[(ib * k + p) * n + j];
          want[(bi * m + i) * n + j] = static_cast<float>(acc);
        }
      }
    }
    expectNear(toFloats(r), want, dtype, 1e-5f);
  }
  setThreadCount(1);
  // The inner lengths 4 and 5 don't match.
  EXPECT_THROW(matmul(zeros({3, 4}), zeros({5, 6})), std::invalid_argument);
}

TEST(EngineMatmul, Float16RowsTimesOneMatrixInBlocks) {
  // Enough rows for more than one block of widened rows.
  const int64_t m = 700, k = 300, n = 1600;
  const Sample a = randomArray({m, k}, Dtype::float16, 80), b = randomArray({k, n}, Dtype::float16, 81);
  setThreadCount(3);
  const std::vector<float> got = toFloats(matmul(a.array, b.array));
  setThreadCount(1);
  // One thread has to give the same bits as three, so the division into blocks must not affect the
  // order in which a sum is formed.
  EXPECT_EQ(toFloats(matmul(a.array, b.array)), got);
  std::vector<float> want(static_cast<size_t>(m * n));
  for (int64_t i = 0; i < m; ++i) {
    // The reference adds whole rows of b into one row of doubles. This reads b in storage order,
    // which matters for 700 * 300 * 1600 products.
    std::vector<double> row(static_cast<size_t>(n), 0.0);
    for (int64_t p = 0; p < k; ++p) {
      const double x = a.values[i * k + p];
      for (int64_t j = 0; j < n; ++j) row[j] += x * b.values[p * n + j];
    }
    for (int64_t j = 0; j < n; ++j) want[i * n + j] = static_cast<float>(row[j]);
  }
  // 300 products go into each element, so the tolerance is wider than the 1e-5 of the smaller
  // products above.
  expectNear(got, want, Dtype::float16, 1e-4f);
}

TEST_P(EngineTest, Conv2dBothFormulations) {
  // Fewer input channels than outputs (neighbourhood gather) and more (tap
  // sums), with the whole image at once and one row at a time.
  const int64_t defaultBlock = detail::convolutionBlockFloats();
  for (const auto& [cin, cout, block] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
           {2, 5, defaultBlock}, {6, 2, defaultBlock}, {3, 3, defaultBlock}, {2, 5, 1}, {6, 2, 1}}) {
    // The function returns a reference to a global setting, so this assignment changes the engine
    // itself. A block of 1 forces the smallest pieces, and the default has to be put back after
    // the loop.
    detail::convolutionBlockFloats() = block;
    const Shape xs = {2, 5, 4, cin};
    const Sample x = randomArray(xs, dtype, 30 + cin), w = randomArray({cout, 3, 3, cin}, dtype, 40 + cin);
    const Array r = conv2d(x.array, w.array);
    ASSERT_EQ(r.shape(), (Shape{2, 5, 4, cout}));
    std::vector<float> want(product(r.shape()));
    for (int64_t n = 0; n < 2; ++n)
      for (int64_t h = 0; h < 5; ++h)
        for (int64_t c = 0; c < 4; ++c)
          for (int64_t o = 0; o < cout; ++o) {
            double acc = 0;
            for (int64_t kh = 0; kh < 3; ++kh)
              for (int64_t kw = 0; kw < 3; ++kw)
                for (int64_t i = 0; i < cin; ++i) {
                  const int64_t hh = h + kh - 1, ww = c + kw - 1;
                  // Neighbours outside the image count as zero, which keeps the output at 5 by 4.
                  // At a corner 4 of the 9 taps take part.
                  if (hh < 0 || hh >= 5 || ww < 0 || ww >= 4) continue;
                  acc += double(x.values[((n * 5 + hh) * 4 + ww) * cin + i]) * w.values[((o * 3 + kh) * 3 + kw) * cin + i];
                }
            want[((n * 5 + h) * 4 + c) * cout + o] = static_cast<float>(acc);
          }
    expectNear(toFloats(r), want, dtype, 1e-5f);
  }
  // Later tests would otherwise run with the last block size of the loop.
  detail::convolutionBlockFloats() = defaultBlock;
}

TEST_P(EngineTest, AttentionWithoutMask) {
  const int64_t n = 2, heads = 3, length = 5, keys = 21, d = 4;
  const Sample q = randomArray({n, heads, length, d}, dtype, 50), k = randomArray({n, heads, keys, d}, dtype, 51),
               v = randomArray({n, heads, keys, d}, dtype, 52);
  const float scale = 1.0f / std::sqrt(float(d));
  const Array r = scaledDotProductAttention(q.array, k.array, v.array, scale);
  ASSERT_EQ(r.shape(), (Shape{n, heads, length, d}));
  std::vector<float> want(product(r.shape()));
  for (int64_t bh = 0; bh < n * heads; ++bh)
    for (int64_t i = 0; i < length; ++i) {
      std::vector<double> s(keys);
      double top = -INFINITY, total = 0;
      for (int64_t j = 0; j < keys; ++j) {
        double dot = 0;
        for (int64_t c = 0; c < d; ++c) dot += double(q.values[(bh * length + i) * d + c]) * k.values[(bh * keys + j) * d + c];
        s[j] = dot * scale;
        top = std::max(top, s[j]);
      }
      // Subtracting the largest score makes the largest exponential 1, so none overflows, and the
      // common factor cancels in the division by total. The statement both replaces the score and
      // adds it up.
      for (double& x : s) total += (x = std::exp(x - top));
      for (int64_t c = 0; c < d; ++c) {
        double acc = 0;
        for (int64_t j = 0; j < keys; ++j) acc += s[j] / total * v.values[(bh * keys + j) * d + c];
        want[(bh * length + i) * d + c] = static_cast<float>(acc);
      }
    }
  expectNear(toFloats(r), want, dtype, 1e-5f);
}

// The fused form gives the bits of its steps: split heads, rotate q and k,
// attend, join heads.
TEST_P(EngineTest, PackedSelfAttentionEqualsItsSteps) {
  const int64_t n = 3, length = 9, heads = 2, d = 8, width = heads * d;
  const Sample qkv = randomArray({n, length, 3 * width}, dtype, 55);
  // One entry per pair of channels, d / 2 = 4. The array stays float32 whatever type the data has.
  const Array freqs = fromValues(std::vector<float>{1.0f, 10.0f, 100.0f, 1000.0f}, {4});
  const float scale = 1.0f / std::sqrt(float(d));
  // The transpose gives [3, N, heads, L, d], so index 0, 1 or 2 on the first axis picks queries,
  // keys or values.
  const Array parts = transpose(reshape(qkv.array, {n, length, 3, heads, d}), {2, 0, 3, 1, 4});
  for (const bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "rotated" : "plain");
    Array q = take(parts, 0, 0), k = take(parts, 1, 0);
    if (rotate) {
      q = rope(q, freqs);
      k = rope(k, freqs);
    }
    const Array a = scaledDotProductAttention(q, k, take(parts, 2, 0), scale);
    const Array want = reshape(transpose(a, {0, 2, 1, 3}), {n, length, width});
    const Array got = packedSelfAttention(qkv.array, heads, scale, rotate ? &freqs : nullptr);
    ASSERT_EQ(got.shape(), (Shape{n, length, width}));
    ASSERT_EQ(got.dtype(), dtype);
    // Equal bits mean that the fused form has to round to the storage type at the same points as
    // the separate steps.
    EXPECT_EQ(toFloats(got), toFloats(want));
  }
  // The width of 16 cannot be split into 5 heads.
  EXPECT_THROW(packedSelfAttention(qkv.array, 5, scale, nullptr), std::invalid_argument);
}

// The fused residual product gives the bits of its steps, and takes any
// shapes add and matmul take.
TEST_P(EngineTest, MatmulAddEqualsItsSteps) {
  const Sample x = randomArray({3, 37, 8}, dtype, 80), y = randomArray({8, 20}, dtype, 81);
  // The first operand has the full shape, then is stretched over one or two leading axes.
  for (const Shape& shape : {Shape{3, 37, 20}, Shape{20}, Shape{37, 20}}) {
    const Sample r = randomArray(shape, dtype, 82);
    const Array got = matmulAdd(r.array, x.array, y.array);
    ASSERT_EQ(got.shape(), (Shape{3, 37, 20}));
    ASSERT_EQ(got.dtype(), dtype);
    // Two roundings are expected for float16, one after the product and one after the sum. Adding
    // inside the unrounded accumulation would change the bits.
    EXPECT_EQ(toFloats(got), toFloats(add(r.array, matmul(x.array, y.array))));
  }
}

// The product of normalised rows gives the bits of its steps, the rows
// rounded to the storage type in between.
TEST_P(EngineTest, LayerNormMatmulEqualsItsSteps) {
  const Sample x = randomArray({3, 37, 20}, dtype, 83), y = randomArray({20, 6}, dtype, 84);
  const Sample w = randomArray({20}, dtype, 85), b = randomArray({20}, dtype, 86);
  const Array got = layerNormMatmul(x.array, w.array, b.array, y.array);
  ASSERT_EQ(got.shape(), (Shape{3, 37, 6}));
  ASSERT_EQ(got.dtype(), dtype);
  EXPECT_EQ(toFloats(got), toFloats(matmul(layerNorm(x.array, w.array, b.array), y.array)));
}

// The fused form gives the bits of its steps: split heads, project keys and
// values along the sequence, attend, join heads. Self-attention reads one
// packed array [N, L, 3D]; with a memory, queries and keys/values come apart,
// with other columns beside them.
TEST_P(EngineTest, ProjectedAttentionEqualsItsSteps) {
  // rows is the number of positions the keys and values are reduced to, so queries attend to 5 of
  // them whether the sequence has 11 or 30.
  const int64_t n = 3, heads = 2, d = 8, width = heads * d, rows = 5;
  const float scale = 1.0f / std::sqrt(float(d));
  // The projection has 40 columns, more than either case needs; the first c.keys of them are used.
  const Sample e = randomArray({rows, 40}, dtype, 70, -0.3f, 0.3f);
  struct Case {
    const char* name;
    // The strides are the lengths of the last axis and the columns the offsets in it. In the
    // memory case a row of kv has 2 * 16 + 5 = 37 entries, with keys in 5 to 20 and values in 21
    // to 36.
    int64_t length, keys, qStride, qColumn, kvStride, kvColumn;
  };
  for (const Case& c : {Case{"self", 11, 11, 3 * width, 0, 3 * width, width},
                        Case{"memory", 7, 30, width + 3, 3, 2 * width + 5, 5}}) {
    SCOPED_TRACE(c.name);
    const Sample q = randomArray({n, c.length, c.qStride}, dtype, 71);
    const Sample kvSample = randomArray({n, c.keys, c.kvStride}, dtype, 72);
    // For self-attention queries, keys and values have to come from the same array, so kv refers
    // to q and the second sample goes unused.
    const Array& kv = std::string(c.name) == "self" ? q.array : kvSample.array;
    const Array ks = slice(kv, 2, c.kvColumn, c.kvColumn + width), vs = slice(kv, 2, c.kvColumn + width, c.kvColumn + 2 * width);
    // [N, S, D] → [N, heads, K, d] through the length projection.
    auto projected = [&](const Array& t) {
      const Array byHead = transpose(reshape(t, {n, c.keys, heads, d}), {0, 2, 1, 3});
      // The matrix [5, S] is broadcast over batch and heads, and the product mixes positions while
      // it leaves the d channels apart.
      return matmul(slice(e.array, 1, 0, c.keys), byHead);
    };
    const Array qs = transpose(reshape(slice(q.array, 2, c.qColumn, c.qColumn + width), {n, c.length, heads, d}),
                               {0, 2, 1, 3});
    const Array a = scaledDotProductAttention(qs, projected(ks), projected(vs), scale);
    const Array want = reshape(transpose(a, {0, 2, 1, 3}), {n, c.length, width});
    const Array got = projectedAttention(q.array, c.qColumn, kv, c.kvColumn, e.array, width, heads, scale);
    ASSERT_EQ(got.shape(), (Shape{n, c.length, width}));
    ASSERT_EQ(got.dtype(), dtype);
    EXPECT_EQ(toFloats(got), toFloats(want));
  }
  const Sample q = randomArray({n, 4, 3 * width}, dtype, 73);
  // Three heads don't divide the width of 16.
  EXPECT_THROW(projectedAttention(q.array, 0, q.array, width, e.array, width, 3, scale), std::invalid_argument);
  // Keys and values starting at column 32 would end at 64, past the 48 columns of the array.
  EXPECT_THROW(projectedAttention(q.array, 0, q.array, 2 * width, e.array, width, heads, scale), std::invalid_argument);
}

TEST_P(EngineTest, RotaryEmbeddingTraditionalPairs) {
  const int64_t positions = 7, d = 8;
  const Sample x = randomArray({2, 3, positions, d}, dtype, 60);
  const std::vector<float> rates = {1.0f, 0.1f, 0.01f, 0.001f};
  std::vector<float> inverse;
  // rope takes the reciprocals of the rates. The reference turns them back with 1 / inverse,
  // because the trip through float can change the last bit of a rate.
  for (float r : rates) inverse.push_back(1.0f / r);
  const Array r = rope(x.array, fromValues(inverse, {4}));
  ASSERT_EQ(r.dtype(), dtype);
  std::vector<float> want(x.values.size());
  for (int64_t row = 0; row < 6 * positions; ++row) {
    // The six leading combinations, 2 * 3, each start again at position 0.
    const int64_t t = row % positions;
    for (int64_t i = 0; i < d / 2; ++i) {
      const float theta = float(t) * (1.0f / inverse[i]);
      // The pairs rotated together are neighbouring channels, 2i and 2i + 1, not channels from the
      // two halves of the row.
      const float a = x.values[row * d + 2 * i], b = x.values[row * d + 2 * i + 1];
      want[row * d + 2 * i] = a * std::cos(theta) - b * std::sin(theta);
      want[row * d + 2 * i + 1] = a * std::sin(theta) + b * std::cos(theta);
    }
  }
  expectNear(toFloats(r), want, dtype, 1e-6f);
  // Position 0 is left as it is.
  EXPECT_EQ(toFloats(r)[3], x.values[3]);
}

TEST(EngineHalf, ConversionMatchesTheScalarDefinition) {
  // Every float16 value survives the round trip, and the vector conversion
  // agrees with the scalar one on ties, subnormals and overflow.
  std::vector<uint16_t> all(65536);
  for (int i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> wide(65536);
  halfToFloat(all.data(), wide.data(), all.size());
  std::vector<uint16_t> back(65536);
  floatToHalf(wide.data(), back.data(), wide.size());
  for (int i = 0; i < 65536; ++i) {
    const float one = halfToFloat(all[i]);
    // Comparing bytes tells -0 from 0 and also works for NaN, which would fail an ordinary
    // comparison.
    ASSERT_EQ(std::memcmp(&wide[i], &one, 4), 0) << i;
    // NaN is left out of the way back, since it has many bit patterns and the test asks for no
    // particular one.
    if (!std::isnan(wide[i])) {
      ASSERT_EQ(back[i], all[i]) << i;
    }
  }
  // Near 1 float16 has steps of 1/1024, so 1 + 1/2048 and 1 + 3/2048 are ties; they go to 1 and 1
  // + 2/1024. 65519 still rounds to 65504, the largest finite value, while 65520 goes to infinity.
  // 2.98e-8 is close to half the smallest subnormal.
  std::vector<float> probes = {1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 65504.0f, 65519.0f, 65520.0f, 1e-8f,
                               2.98e-8f, 5.96e-8f, 3e-5f, -0.0f, INFINITY, -1e9f};
  std::mt19937 rng(3);
  std::uniform_int_distribution<uint32_t> bits;
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns spread over the exponents of float32, unlike random numbers from a
    // range. They reach the underflow and overflow branches often.
    uint32_t u = bits(rng);
    float f;
    std::memcpy(&f, &u, 4);
    if (!std::isnan(f)) probes.push_back(f);
  }
  std::vector<uint16_t> vec(probes.size());
  floatToHalf(probes.data(), vec.data(), probes.size());
  for (size_t i = 0; i < probes.size(); ++i) ASSERT_EQ(vec[i], floatToHalf(probes[i])) << probes[i];
  EXPECT_EQ(floatToHalf(1.0f + 1.0f / 2048), 0x3c00);  // tie to even
  // 65520 lies halfway between 65504 and 65536, and the tie goes to the even pattern, which is
  // infinity.
  EXPECT_EQ(floatToHalf(65520.0f), 0x7c00);
}

TEST(EngineTypes, CastsBetweenTypes) {
  const std::vector<float> v = {-3.7f, -0.5f, 0.0f, 2.9f, 300.0f};
  const Array f = fromValues(v, {5});
  // Casts to integers drop the fraction towards zero, so -0.5 becomes 0. Values outside the
  // target's range stop at its ends: 300 gives 127 in int8 and 255 in uint8, and -3.7 gives 0 in
  // uint8.
  EXPECT_EQ(toFloats(astype(f, Dtype::int32)), (std::vector<float>{-3, 0, 0, 2, 300}));
  EXPECT_EQ(toFloats(astype(f, Dtype::int8)), (std::vector<float>{-3, 0, 0, 2, 127}));
  EXPECT_EQ(toFloats(astype(f, Dtype::uint8)), (std::vector<float>{0, 0, 0, 2, 255}));
  // bfloat16 has 7 stored fraction bits, so from 2 to 4 the step is 1/64. 3.7 * 64 = 236.8 rounds
  // to 237, which is 3.703125.
  EXPECT_EQ(toFloats(astype(f, Dtype::bfloat16)), (std::vector<float>{-3.703125f, -0.5f, 0.0f, 2.90625f, 300.0f}));
  // Arithmetic on integer arrays happens in float32.
  const Array i = astype(fromValues(std::vector<float>{1, 2, 4}, {3}), Dtype::int64);
  const Array r = 1.0f / i;
  EXPECT_EQ(r.dtype(), Dtype::float32);
  EXPECT_EQ(toFloats(r), (std::vector<float>{1.0f, 0.5f, 0.25f}));
  // Six axes are more than an array may have; five are used above.
  EXPECT_THROW(zeros({1, 1, 1, 1, 1, 1}), std::invalid_argument);
  // Axis 0 is named twice and axis 1 not at all, so this is no permutation.
  EXPECT_THROW(transpose(zeros({2, 3}), {0, 0}), std::invalid_argument);
}

TEST(EngineThreads, ResultsDoNotDependOnTheThreadCount) {
  const Sample a = randomArray({64, 300, 8}, Dtype::float16, 70), b = randomArray({300, 1}, Dtype::float16, 71);
  // The results from one thread are the reference. Equality with four threads requires that the
  // split of the work never changes the order of a float sum.
  setThreadCount(1);
  const std::vector<float> one = toFloats(transpose(multiply(a.array, b.array), {2, 0, 1}));
  const std::vector<float> oneSum = toFloats(sum(a.array, {1}));
  setThreadCount(4);
  EXPECT_EQ(threadCount(), 4);
  EXPECT_EQ(toFloats(transpose(multiply(a.array, b.array), {2, 0, 1})), one);
  EXPECT_EQ(toFloats(sum(a.array, {1})), oneSum);
  setThreadCount(1);
}

TEST(EngineMemory, PoolCountsReusesAndLimits) {
  // Starts from an empty cache and counts from the bytes now in use, so memory held from elsewhere
  // doesn't disturb the checks.
  clearCache();
  const size_t before = activeMemory();
  resetPeakMemory();
  {
    Array a({1 << 20}, Dtype::float32);
    // 1 << 20 floats of 4 bytes are 4 MB, written as 4u << 20 bytes.
    EXPECT_EQ(activeMemory(), before + (4u << 20));
    Array b = reshape(a, {1024, 1024});  // shares the buffer
    EXPECT_EQ(activeMemory(), before + (4u << 20));
  }
  EXPECT_EQ(activeMemory(), before);
  // A released buffer moves to the cache instead of going back to the system, and a request of the
  // same size takes it out again.
  EXPECT_EQ(cacheMemory(), 4u << 20);
  EXPECT_GE(peakMemory(), before + (4u << 20));
  {
    Array again({1 << 20}, Dtype::float32);  // taken from the pool
    EXPECT_EQ(cacheMemory(), 0u);
  }
  // Lowering the limit trims the cache at once, and the call returns the previous limit, which has
  // to be restored at the end.
  const size_t old = setCacheLimit(1 << 20);  // smaller than the cached buffer: freed
  EXPECT_EQ(cacheMemory(), 0u);
  { Array small({1000}, Dtype::float32); }
  // The 4000 bytes fit under the limit of 1 MB, so this buffer is kept.
  EXPECT_GT(cacheMemory(), 0u);
  clearCache();
  EXPECT_EQ(cacheMemory(), 0u);
  setCacheLimit(old);
}

// A slice that is one stretch of its source shares the source's buffer (no
// new bytes in use); any other slice is a copy. Both hold the same values.
TEST(EngineMemory, LeadingSlicesShareTheBuffer) {
  std::vector<float> v(2 * 3 * 4);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  const Array a = fromValues(v, {1, 2, 3, 4});
  const size_t before = activeMemory();
  const Array second = take(a, 1, 1);  // [1, 3, 4]: elements 12 ..< 24
  const Array rows = slice(take(a, 0, 0), 0, 1, 2);  // row 1: elements 12 ..< 24
  EXPECT_EQ(activeMemory(), before);
  EXPECT_EQ(toFloats(second), std::vector<float>(v.begin() + 12, v.end()));
  EXPECT_EQ(toFloats(rows), std::vector<float>(v.begin() + 12, v.end()));
  // A view of a view has to add up both offsets: second starts at element 12, and its row 2
  // another 8 further on, at 20.
  EXPECT_EQ(toFloats(reshape(take(second, 2, 1), {2, 2})), (std::vector<float>{20, 21, 22, 23}));
  // One column out of four leaves gaps between its elements, so it cannot be a single stretch of
  // the buffer.
  const Array columns = slice(a, 3, 1, 2);  // strided: a copy
  EXPECT_GT(activeMemory(), before);
  EXPECT_EQ(toFloats(columns), (std::vector<float>{1, 5, 9, 13, 17, 21}));
}

// A large miss is made of cached large blocks, nearest in size first, then
// the oldest, and what it does not need stays cached: the bytes the pool
// holds (in use and cached) grow only when the cache cannot cover a miss.
// Small misses keep the cache.
TEST(EngineMemory, LargeMissesKeepWhatThePoolHolds) {
  clearCache();
  const size_t before = activeMemory();
  { Array four({1 << 20}, Dtype::float32), eight({2 << 20}, Dtype::float32); }
  // 4 MB and 8 MB. The next request, of 4000 bytes, is also a miss, but it gets memory of its own
  // rather than a cut from these blocks.
  EXPECT_EQ(cacheMemory(), 12u << 20);
  { Array small({1000}, Dtype::float32); }
  EXPECT_GT(cacheMemory(), 12u << 20);
  clearCache();
  {
    Array eight({2 << 20}, Dtype::float32);
    Array four({1 << 20}, Dtype::float32);
  }  // four goes first, so it is the older cached block
  {
    // 4 MB is nearer to 2 than 8 is. The cut leaves 2 + 8 = 10 MB cached.
    Array two({1 << 19}, Dtype::float32);  // a miss of 2 MB: cut from four
    EXPECT_EQ(cacheMemory(), 10u << 20);
    // Now 2 MB and 8 MB are cached and 8 is the nearer; its remaining 2 MB join the other 2.
    Array six({(3 << 20) / 2}, Dtype::float32);  // a miss of 6 MB: cut from eight
    EXPECT_EQ(cacheMemory(), 4u << 20);
    EXPECT_EQ(activeMemory() + cacheMemory(), before + (12u << 20));
    // The 4 MB still cached go into the 14 and 10 more are mapped, so 2 + 6 + 14 = 22 MB are in
    // use.
    Array fourteen({(7 << 20) / 2}, Dtype::float32);  // more than is cached: 10 MB more mapped
    EXPECT_EQ(cacheMemory(), 0u);
    EXPECT_EQ(activeMemory(), before + (22u << 20));
  }
  clearCache();
}

// A large miss makes the cached large block nearest in size into the new one,
// cut down (the rest stays cached) or grown; the pages it held keep their
// place, the values are the array's own from then on.
TEST(EngineMemory, LargeMissesReuseTheNearestCachedBlock) {
  clearCache();
  const size_t before = activeMemory();
  // Writes the whole array before reading samples back, so two stretches mapped to the same memory
  // would show up as wrong values. The largest index here is below 2^24, so float holds base + i
  // exactly.
  auto fillAndCheck = [](Array& a, float base) {
    float* p = a.data<float>();
    for (int64_t i = 0; i < a.size(); ++i) p[i] = base + static_cast<float>(i);
    // Samples lie 4099 floats apart, slightly over 16 KB, so they fall at shifting places within
    // the pages. The last element is checked separately because the stride may miss it.
    for (int64_t i = 0; i < a.size(); i += 4099) ASSERT_EQ(p[i], base + static_cast<float>(i));
    ASSERT_EQ(p[a.size() - 1], base + static_cast<float>(a.size() - 1));
  };
  // The pairs cover growing to double the size, cutting in half and growing to a size that is no
  // multiple of the old one.
  for (const auto& [cachedMB, wantedMB] : {std::pair{4, 8}, std::pair{8, 4}, std::pair{4, 10}}) {
    SCOPED_TRACE(std::to_string(cachedMB) + " MB cached, " + std::to_string(wantedMB) + " MB wanted");
    {
      // A shift by 18 turns MB into a count of floats: 4 << 18 is 1 << 20 floats, or 4 MB.
      Array cached({int64_t{cachedMB} << 18}, Dtype::float32);
      fillAndCheck(cached, 1.0f);
    }
    ASSERT_EQ(cacheMemory(), static_cast<size_t>(cachedMB) << 20);
    // Cutting 4 from 8 leaves 4 MB in the cache; growing uses up the whole block.
    const size_t rest = cachedMB > wantedMB ? static_cast<size_t>(cachedMB - wantedMB) << 20 : 0;
    {
      Array wanted({int64_t{wantedMB} << 18}, Dtype::float32);
      EXPECT_EQ(cacheMemory(), rest);
      EXPECT_EQ(activeMemory(), before + (static_cast<size_t>(wantedMB) << 20));
      fillAndCheck(wanted, 2.0f);
    }
    EXPECT_EQ(cacheMemory(), rest + (static_cast<size_t>(wantedMB) << 20));
    clearCache();
  }
}

// A large miss bigger than every cached block is made of the pages of the
// nearest block and of older ones; what is left of the last stays cached.
TEST(EngineMemory, LargeMissesAreMadeOfTheBlocksTheyLetGo) {
  clearCache();
  const size_t before = activeMemory();
  {
    Array four({1 << 20}, Dtype::float32), eight({2 << 20}, Dtype::float32);
    // The fill values mark the pages, so the checks below can tell which block they came from.
    std::fill(four.data<float>(), four.data<float>() + four.size(), 4.0f);
    std::fill(eight.data<float>(), eight.data<float>() + eight.size(), 8.0f);
  }
  ASSERT_EQ(cacheMemory(), 12u << 20);
  {
    Array ten({(5 << 20) / 2}, Dtype::float32);
    EXPECT_EQ(cacheMemory(), 2u << 20);
    EXPECT_EQ(activeMemory(), before + (10u << 20));
    // Reads the new array before writing to it, which works here because memory from the pool is
    // handed out without being cleared.
    float* p = ten.data<float>();
    EXPECT_EQ(p[0], 8.0f);                     // the nearest block's pages first
    // The 8 MB block covers the first 2 << 20 floats, so this element lies just past it, in the 2
    // MB taken from the other block.
    EXPECT_EQ(p[(2 << 20) + 1], 4.0f);         // then the older one's
    for (int64_t i = 0; i < ten.size(); ++i) p[i] = static_cast<float>(i);
    for (int64_t i = 0; i < ten.size(); i += 4099) ASSERT_EQ(p[i], static_cast<float>(i));
    // Writing the whole of ten must not have touched this remainder, which would happen if the two
    // still shared pages.
    Array two({1 << 19}, Dtype::float32);  // the rest of the older block, still holding its values
    EXPECT_EQ(two.data<float>()[0], 4.0f);
  }
  // 10 + 2 MB come back, the same total as before: cutting and joining blocks loses no bytes.
  EXPECT_EQ(cacheMemory(), 12u << 20);
  clearCache();
}

}  // namespace
}  // namespace nrv::voice::compute
