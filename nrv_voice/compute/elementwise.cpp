// Element-wise arithmetic and reductions.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/compute/internal.h"

namespace nrv::voice::compute {

using detail::fail;

namespace {

// Rows are processed in blocks of this many floats, so float16 operands are
// widened into small buffers that stay in L1.
constexpr int64_t kBlock = 1024;

enum class Binary { add, subtract, multiply, divide, logaddexp };
enum class Unary { sqrt, tanh, exp };

// Factoring out the larger operand leaves an exponent lo - hi that is at most 0, so exp stays
// within 0 to 1. For a = b = 100 the result is 100 + log1p(1), about 100.693, although e^100
// itself does not fit a float.
float logAddExp(float a, float b) {
  // This test must come first: std::max(1, NaN) and std::min(1, NaN) both return 1, so the NaN
  // would vanish and the result would be about 1.693.
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
  const float hi = std::max(a, b);
  const float lo = std::min(a, b);
  // Without this return, two equal infinities would reach lo - hi and give NaN. A lone -inf needs
  // no case: exp(-inf) is 0 and hi comes back unchanged.
  if (std::isinf(hi)) return hi;  // +inf wins; both -inf give -inf
  return hi + std::log1p(std::exp(lo - hi));
}

template <Binary op>
float scalarOp(float a, float b) {
  if constexpr (op == Binary::add) return a + b;
  if constexpr (op == Binary::subtract) return a - b;
  if constexpr (op == Binary::multiply) return a * b;
  if constexpr (op == Binary::divide) return a / b;
  return logAddExp(a, b);
}

// Needs a CPU with AVX2, so callers go through the vector flag. Loads and stores are unaligned
// because the pointers may lead to any element of an array. The last loop takes what is left after
// the groups of 8 (n = 20 gives two groups and 4 single values), and the whole row for logaddexp,
// which has no vector form here.
template <Binary op>
__attribute__((target("avx2"))) void binaryAvx(const float* a, const float* b, float* o, int64_t n) {
  int64_t i = 0;
  if constexpr (op != Binary::logaddexp) {
    for (; i + 8 <= n; i += 8) {
      const __m256 x = _mm256_loadu_ps(a + i);
      const __m256 y = _mm256_loadu_ps(b + i);
      __m256 r;
      if constexpr (op == Binary::add) r = _mm256_add_ps(x, y);
      if constexpr (op == Binary::subtract) r = _mm256_sub_ps(x, y);
      if constexpr (op == Binary::multiply) r = _mm256_mul_ps(x, y);
      if constexpr (op == Binary::divide) r = _mm256_div_ps(x, y);
      _mm256_storeu_ps(o + i, r);
    }
  }
  for (; i < n; ++i) o[i] = scalarOp<op>(a[i], b[i]);
}

// Square roots of the whole 8-float groups; returns how many were done.
__attribute__((target("avx2"))) int64_t sqrtAvx(const float* a, float* o, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(o + i, _mm256_sqrt_ps(_mm256_loadu_ps(a + i)));
  return i;
}

template <Binary op>
void binaryBlock(const float* a, const float* b, float* o, int64_t n, bool vector) {
  if (vector) {
    binaryAvx<op>(a, b, o, n);
  } else {
    for (int64_t i = 0; i < n; ++i) o[i] = scalarOp<op>(a[i], b[i]);
  }
}

// Expects operands that have already been through operand(), so whatever is not float16 is
// float32.
Dtype resultType(const Array& a, const Array& b) {
  return a.dtype() == Dtype::float16 && b.dtype() == Dtype::float16 ? Dtype::float16 : Dtype::float32;
}

// Operands enter the kernels as float32 or float16 only.
Array operand(const Array& a) {
  if (!a.valid()) fail("operation on an empty array");
  return a.dtype() == Dtype::float16 || a.dtype() == Dtype::float32 ? a : astype(a, Dtype::float32);
}

// Loads `n` elements at `offset` with step 0 or 1 as float32: a pointer into
// the array itself when possible, else into `buffer`.
const float* loadBlock(const Array& a, int64_t offset, int64_t step, int64_t n, float* buffer) {
  // A broadcast value is spread over the block, so the kernels see two plain rows and need no
  // scalar variant. The buffer must hold n floats; callers pass at most kBlock.
  if (step == 0) {
    const float v = a.dtype() == Dtype::float32 ? a.data<float>()[offset] : halfToFloat(a.data<uint16_t>()[offset]);
    std::fill(buffer, buffer + n, v);
    return buffer;
  }
  if (a.dtype() == Dtype::float32) return a.data<float>() + offset;
  halfToFloat(a.data<uint16_t>() + offset, buffer, static_cast<size_t>(n));
  return buffer;
}

template <Binary op>
Array binary(const Array& x, const Array& y, const char* name) {
  const Array a = operand(x);
  const Array b = operand(y);
  const Shape shape = detail::broadcastShapes(a.shape(), b.shape(), name);
  const Dtype dtype = resultType(a, b);
  Array out(shape, dtype);
  // Leaving here also protects the division by inner below, which could be zero when an axis has
  // length 0.
  if (out.size() == 0) return out;

  // Merge axes along which both operands step the same way, so rows are long.
  std::vector<int64_t> sa = detail::broadcastStrides(a.shape(), shape);
  std::vector<int64_t> sb = detail::broadcastStrides(b.shape(), shape);
  Shape s;
  std::vector<int64_t> ta, tb;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    // An axis joins the one before it when, for both operands, one outer step equals a full run of
    // the inner axis. For a [2, 3, 4] and b [4], strides are 12, 4, 1 and 0, 0, 1: the first two
    // axes merge into 6 rows with steps 4 and 0, but the last stays apart because b steps 0 there
    // instead of 4.
    if (!s.empty() && ta.back() == sa[i] * shape[i] && tb.back() == sb[i] * shape[i]) {
      s.back() *= shape[i];
      ta.back() = sa[i];
      tb.back() = sb[i];
    } else {
      s.push_back(shape[i]);
      ta.push_back(sa[i]);
      tb.push_back(sb[i]);
    }
  }
  // Scalars and shapes made only of ones have no axis left, so they become a single row of one
  // element.
  if (s.empty()) {
    s = {1};
    ta = {0};
    tb = {0};
  }
  const int n = static_cast<int>(s.size());
  const int64_t inner = s[n - 1];
  // The innermost axis longer than 1 has stride 1 in a contiguous operand, or 0 where that operand
  // is broadcast, which is what loadBlock relies on.
  const int64_t stepA = ta[n - 1], stepB = tb[n - 1];
  const int64_t rows = out.size() / inner;
  // Rows are cut into blocks so that one long row can still be shared between threads: 2500
  // elements make jobs of 1024, 1024 and 452.
  const int64_t blocksPerRow = (inner + kBlock - 1) / kBlock;
  const bool vector = detail::vectorKernels();
  const int threads = out.size() < detail::kParallelGrain || omp_in_parallel() ? 1 : threadCount();

#pragma omp parallel num_threads(threads)
  {
    // Declared inside the parallel region so that each thread has its own buffers.
    alignas(64) float bufA[kBlock], bufB[kBlock], bufO[kBlock];
#pragma omp for schedule(static)
    for (int64_t job = 0; job < rows * blocksPerRow; ++job) {
      const int64_t r = job / blocksPerRow;
      const int64_t j0 = (job % blocksPerRow) * kBlock;
      const int64_t len = std::min(kBlock, inner - j0);
      int64_t rest = r, offA = 0, offB = 0;
      // Splits the row number into one index per outer axis, the last varying fastest. In the
      // example of 6 rows of 4, row 5 starts at element 20 of a and element 0 of b.
      for (int i = n - 2; i >= 0; --i) {
        const int64_t index = rest % s[i];
        rest /= s[i];
        offA += index * ta[i];
        offB += index * tb[i];
      }
      offA += j0 * stepA;
      offB += j0 * stepB;
      const float* pa = loadBlock(a, offA, stepA, len, bufA);
      const float* pb = loadBlock(b, offB, stepB, len, bufB);
      // The output is contiguous and each job has its own range of it, so the threads need no
      // locking.
      const int64_t at = r * inner + j0;
      if (dtype == Dtype::float32) {
        binaryBlock<op>(pa, pb, out.data<float>() + at, len, vector);
      } else {
        binaryBlock<op>(pa, pb, bufO, len, vector);
        floatToHalf(bufO, out.data<uint16_t>() + at, static_cast<size_t>(len));
      }
    }
  }
  return out;
}

template <Unary op>
Array unary(const Array& x) {
  const Array a = operand(x);
  Array out(a.shape(), a.dtype());
  const int64_t total = a.size();
  // An empty array gives zero blocks, so the loop does not run and the empty result is returned.
  const int64_t blocks = (total + kBlock - 1) / kBlock;
  const bool vector = detail::vectorKernels();
  const int threads = total < detail::kParallelGrain || omp_in_parallel() ? 1 : threadCount();
#pragma omp parallel num_threads(threads)
  {
    alignas(64) float bufA[kBlock], bufO[kBlock];
#pragma omp for schedule(static)
    for (int64_t blk = 0; blk < blocks; ++blk) {
      const int64_t at = blk * kBlock;
      const int64_t len = std::min(kBlock, total - at);
      const float* pa = loadBlock(a, at, 1, len, bufA);
      float* po = a.dtype() == Dtype::float32 ? out.data<float>() + at : bufO;
      int64_t i = 0;
      if constexpr (op == Unary::sqrt) {
        // The scalar loop below continues from the index returned here and finishes the last 0 to
        // 7 elements.
        if (vector) i = sqrtAvx(pa, po, len);
      }
      for (; i < len; ++i) {
        if constexpr (op == Unary::sqrt) po[i] = std::sqrt(pa[i]);
        if constexpr (op == Unary::tanh) po[i] = std::tanh(pa[i]);
        if constexpr (op == Unary::exp) po[i] = std::exp(pa[i]);
      }
      if (a.dtype() == Dtype::float16) floatToHalf(bufO, out.data<uint16_t>() + at, static_cast<size_t>(len));
    }
  }
  return out;
}

// An array without axes broadcasts against any shape, and matching float16 keeps resultType from
// widening the result. The scalar is itself rounded to float16 then: 0.1 becomes about 0.09998,
// and 70000 becomes infinity.
Array scalarLike(float v, const Array& a) {
  return fromValues(std::span<const float>(&v, 1), {}, a.dtype() == Dtype::float16 ? Dtype::float16 : Dtype::float32);
}

enum class Reduce { sum, mean, max };

// Puts the kept axes first and the reduced ones last, then folds each run of count elements into
// one output. Reducing axis 1 of [2, 3, 4] gives order 0, 2, 1, with 8 rows of 3 and shape [2, 4],
// or [2, 1, 4] with keepDims.
template <Reduce op>
Array reduce(const Array& x, const std::vector<int>& axesIn, bool keepDims, const char* name) {
  const Array a = operand(x);
  const int n = a.ndim();
  std::vector<bool> reduced(n, axesIn.empty());
  // An axis listed twice only sets its flag again, so its length is counted once.
  for (int axis : axesIn) reduced[detail::normalizeAxis(axis, n, name)] = true;
  std::vector<int> order;
  Shape kept, outShape;
  int64_t count = 1;
  for (int i = 0; i < n; ++i) {
    if (!reduced[i]) {
      order.push_back(i);
      kept.push_back(a.shape()[i]);
      outShape.push_back(a.shape()[i]);
    } else if (keepDims) {
      outShape.push_back(1);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (reduced[i]) {
      order.push_back(i);
      count *= a.shape()[i];
    }
  }
  // A maximum over nothing has no value, whereas an empty sum gives 0 and an empty mean gives 0 /
  // 0, which is NaN.
  if (op == Reduce::max && count == 0) fail(std::string(name) + ": no elements to reduce");
  // Reduced axes last: each output element reduces one contiguous row.
  bool ordered = true;
  for (int i = 0; i < n; ++i) ordered = ordered && order[i] == i;
  // When the order is unchanged, as for trailing axes or all of them, the transposing copy is
  // skipped.
  const Array t = detail::asFloat32(ordered ? a : transpose(a, order));
  Array out(outShape, Dtype::float32);
  const int64_t rows = out.size();
  const float* src = t.data<float>();
  float* dst = out.data<float>();
  // A row is never split, so more threads than rows would be idle, and a reduction to one value
  // runs on one thread. With no rows t is empty too, so the size test picks 1 and the count cannot
  // become 0.
  const int threads =
      t.size() < detail::kParallelGrain || omp_in_parallel() ? 1 : static_cast<int>(std::min<int64_t>(threadCount(), rows));
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int64_t r = 0; r < rows; ++r) {
    const float* p = src + r * count;
    float acc = op == Reduce::max ? -std::numeric_limits<float>::infinity() : 0.0f;
    for (int64_t i = 0; i < count; ++i) {
      if constexpr (op == Reduce::max) {
        // Once a NaN is seen it stays in acc; std::max alone could drop it, depending on the
        // argument order.
        acc = std::isnan(p[i]) || std::isnan(acc) ? std::numeric_limits<float>::quiet_NaN() : std::max(acc, p[i]);
      } else {
        acc += p[i];
      }
    }
    if constexpr (op == Reduce::mean) acc /= static_cast<float>(count);
    dst[r] = acc;
  }
  // Accumulating in float32 and rounding only here keeps long float16 sums from losing small terms
  // at each step.
  return a.dtype() == Dtype::float16 ? astype(out, Dtype::float16) : out;
}

}  // namespace

Array add(const Array& a, const Array& b) { return binary<Binary::add>(a, b, "add"); }
Array subtract(const Array& a, const Array& b) { return binary<Binary::subtract>(a, b, "subtract"); }
Array multiply(const Array& a, const Array& b) { return binary<Binary::multiply>(a, b, "multiply"); }
Array divide(const Array& a, const Array& b) { return binary<Binary::divide>(a, b, "divide"); }
Array logaddexp(const Array& a, const Array& b) { return binary<Binary::logaddexp>(a, b, "logaddexp"); }
Array sqrt(const Array& a) { return unary<Unary::sqrt>(a); }
Array tanh(const Array& a) { return unary<Unary::tanh>(a); }
Array exp(const Array& a) { return unary<Unary::exp>(a); }

Array operator+(const Array& a, const Array& b) { return add(a, b); }
Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
Array operator/(const Array& a, const Array& b) { return divide(a, b); }
Array operator+(const Array& a, float b) { return add(a, scalarLike(b, a)); }
Array operator*(const Array& a, float b) { return multiply(a, scalarLike(b, a)); }
Array operator/(const Array& a, float b) { return divide(a, scalarLike(b, a)); }
// The scalar takes its type from b but stays the left operand, since division does not commute.
Array operator/(float a, const Array& b) { return divide(scalarLike(a, b), b); }

Array sum(const Array& a, const std::vector<int>& axes, bool keepDims) {
  return reduce<Reduce::sum>(a, axes, keepDims, "sum");
}
// With keepDims the result broadcasts back against its input: the mean of [2, 5] over axis 1 is
// [2, 1] and can be subtracted from it directly.
Array mean(const Array& a, const std::vector<int>& axes, bool keepDims) {
  return reduce<Reduce::mean>(a, axes, keepDims, "mean");
}
Array max(const Array& a, const std::vector<int>& axes, bool keepDims) {
  return reduce<Reduce::max>(a, axes, keepDims, "max");
}

}  // namespace nrv::voice::compute
