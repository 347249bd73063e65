// The array engine the restoration network runs on: dense arrays of up to five
// axes on the CPU, evaluated eagerly.
//
// Every array owns (or shares, after `reshape` or a `slice` that is one
// stretch of its source) one row-major contiguous buffer from the engine's
// pool; operations return new arrays and never change their inputs. float16
// is a storage type: operations load it into float32, compute in float32 and
// round the result to float16 once, at the point where it is stored. Matrix
// products go through oneDNN's sgemm; the other kernels are our own (AVX-512
// or AVX2 with FMA and F16C, whichever the CPU has, plain loops otherwise; see
// vector_kernels.h), threaded with OpenMP over the engine's thread count.
//
// Precondition failures (shapes that do not fit, an axis out of range, an
// integer array where arithmetic needs floats) throw std::invalid_argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nrv::voice::compute {

// ---------------------------------------------------------------------------
// Element types

enum class Dtype : uint8_t {
  boolean, uint8, uint16, uint32, uint64, int8, int16, int32, int64,
  float16, bfloat16, float32,
};

// Bytes per element.
constexpr size_t sizeOf(Dtype dtype) {
  switch (dtype) {
    case Dtype::boolean: case Dtype::uint8: case Dtype::int8: return 1;
    case Dtype::uint16: case Dtype::int16: case Dtype::float16: case Dtype::bfloat16: return 2;
    case Dtype::uint32: case Dtype::int32: case Dtype::float32: return 4;
    case Dtype::uint64: case Dtype::int64: return 8;
  }
  return 4;
}
std::string nameOf(Dtype dtype);  // "float32", "float16", "int32", ...
inline bool isFloating(Dtype d) {
  return d == Dtype::float16 || d == Dtype::bfloat16 || d == Dtype::float32;
}

using Shape = std::vector<int64_t>;
inline constexpr int kMaxAxes = 5;

// ---------------------------------------------------------------------------
// Arrays

class Array {
 public:
  Array() = default;  // no elements, no buffer; `valid()` is false
  // A new array of the given shape; its contents are undefined.
  Array(Shape shape, Dtype dtype);

  bool valid() const { return buffer_ != nullptr; }
  const Shape& shape() const { return shape_; }
  // Length of one axis; negative axes count from the end.
  int64_t dim(int axis) const;
  int ndim() const { return static_cast<int>(shape_.size()); }
  int64_t size() const { return size_; }
  Dtype dtype() const { return dtype_; }
  size_t nbytes() const { return static_cast<size_t>(size_) * sizeOf(dtype_); }

  // The elements in row-major order. Writing is meant for code that fills a
  // freshly made array; arrays share buffers after `reshape` and `slice`.
  template <class T> T* data() { return static_cast<T*>(bytes()); }
  template <class T> const T* data() const { return static_cast<const T*>(bytes()); }
  void* bytes() const;

 private:
  friend Array reshape(const Array& a, Shape shape);
  friend Array slice(const Array& a, int axis, int64_t start, int64_t stop);
  std::shared_ptr<struct Buffer> buffer_;
  size_t offset_ = 0;  // bytes from the buffer's start to the first element
  Shape shape_;
  int64_t size_ = 0;
  Dtype dtype_ = Dtype::float32;
};

// Construction and read-back. Values are converted to `dtype` (float16 with
// round-to-nearest-even).
Array zeros(const Shape& shape, Dtype dtype = Dtype::float32);
Array full(const Shape& shape, float value, Dtype dtype = Dtype::float32);
Array fromValues(std::span<const float> values, const Shape& shape, Dtype dtype = Dtype::float32);
// Every element as float32, row-major.
std::vector<float> toFloats(const Array& a);

// Evaluation is eager, so `eval` only marks the point where a caller needs the
// values; it is kept so the network reads as written against a lazy engine.
template <class... A> void eval(const A&...) {}

// ---------------------------------------------------------------------------
// Element types and layout (copies, except `reshape`)

// Conversion between any two types; float to integer truncates toward zero.
Array astype(const Array& a, Dtype dtype);
// Same elements, new shape with the same size; shares the buffer.
Array reshape(const Array& a, Shape shape);
// Axes permuted: result axis i is axis `axes[i]` of a.
Array transpose(const Array& a, const std::vector<int>& axes);
Array transpose(const Array& a);  // all axes reversed
// Elements start ..< stop of one axis (start and stop clamped to the axis).
// When every axis before it has length 1 they are one stretch of a's buffer,
// which the result shares instead of copying.
Array slice(const Array& a, int axis, int64_t start, int64_t stop);
// Element `index` of one axis, that axis removed: z[0] of [3, N, 4, L, d] is take(z, 0, 0).
Array take(const Array& a, int64_t index, int axis);
Array expandDims(const Array& a, int axis);
Array broadcastTo(const Array& a, const Shape& shape);
// Joined along an existing axis / a new axis. Mixed float types give float32.
Array concatenate(const std::vector<Array>& arrays, int axis);
Array stack(const std::vector<Array>& arrays, int axis);

// ---------------------------------------------------------------------------
// Element-wise arithmetic, with numpy broadcasting.
//
// Result type: float16 when every array operand is float16, float32
// otherwise (integer and bfloat16 operands count as float32). A float scalar
// operand takes the type of the array it meets, as a literal does in mlx.

Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
Array divide(const Array& a, const Array& b);
// log(e^a + e^b), computed without overflow.
Array logaddexp(const Array& a, const Array& b);
Array sqrt(const Array& a);
Array tanh(const Array& a);
Array exp(const Array& a);

Array operator+(const Array& a, const Array& b);
Array operator-(const Array& a, const Array& b);
Array operator*(const Array& a, const Array& b);
Array operator/(const Array& a, const Array& b);
Array operator+(const Array& a, float b);
Array operator*(const Array& a, float b);
Array operator/(const Array& a, float b);
Array operator/(float a, const Array& b);

// ---------------------------------------------------------------------------
// Reductions over the given axes (float32 accumulation, result in the input's
// float type). Without axes: over all of them.

Array sum(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array mean(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array max(const Array& a, const std::vector<int>& axes, bool keepDims = false);

// ---------------------------------------------------------------------------
// Network operations

// Matrix product over the last two axes, [..., M, K] x [..., K, N], the
// leading (batch) axes broadcast against each other. Every product is one
// `dnnl_sgemm` call (float16 operands are widened first).
Array matmul(const Array& a, const Array& b);

// residual + x · y for rows x [..., K] and one matrix y [K, N], the residual
// of the product's shape or broadcast against it (a bias of N values): the
// values of add(residual, matmul(x, y)) (the product in its type before the
// sum), in one pass over memory when all three are float16.
Array matmulAdd(const Array& residual, const Array& x, const Array& y);

// matmul(layerNorm(x, weight, bias), y) for rows x [..., K] and one matrix
// y [K, N], the same values; when x and y are float16 the rows are
// normalised as the product reads them, never stored.
Array layerNormMatmul(const Array& x, const Array& weight, const Array& bias, const Array& y);

// 2-D cross-correlation, channels last: x [N, H, W, Cin], w [O, 3, 3, Cin],
// stride 1, padding 1 (zeros), dilation 1, one group; result [N, H, W, O].
Array conv2d(const Array& x, const Array& w);

// Fused attention without a mask: q [N, heads, L, d], k and v [N, heads, S, d];
// softmax(scale · q kᵀ) v, result [N, heads, L, d] (float32 inside).
Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale);

// Self-attention straight from a fused projection, in one pass over memory:
// qkv [N, L, 3·D] holds for each position its queries, keys and values side
// by side, each D = heads · d wide with the heads in order; the result [N, L,
// D] holds the heads' outputs side by side, in qkv's type. The values are
// those of splitting the heads into [N, heads, L, d] arrays, rotating q and k
// by rope(·, *freqs) when freqs is given, scaledDotProductAttention and
// joining the heads again.
Array packedSelfAttention(const Array& qkv, int heads, float scale, const Array* freqs);

// Attention whose keys and values are first projected along the sequence by
// a shared matrix, read straight from the rows of the projections that made
// them: q [N, L, ·] holds each position's D = `width` = heads · d queries
// from column qColumn on, kv [N, S, ·] its D keys and then D values from
// column kvColumn on (q and kv may be one array), and the first S columns of
// e [K, ≥ S] project the S positions onto K rows. The result [N, L, D] holds
// the heads' outputs side by side. The values are those of splitting the
// heads, projecting keys and values by e (matmul, in the product's type),
// scaledDotProductAttention and joining the heads again.
Array projectedAttention(const Array& q, int64_t qColumn, const Array& kv, int64_t kvColumn, const Array& e,
                         int64_t width, int heads, float scale);

// Rotary position embedding with traditional pairing over the whole last
// axis of x [..., T, d] (d even), positions t = 0 ..< T along axis −2, scale 1,
// offset 0. With explicit frequencies f (d/2 values) pair i of position t is
// rotated by θ = t · (1 / f[i]), all in float32.
Array rope(const Array& x, const Array& freqs);

// ---------------------------------------------------------------------------
// Buffers. Freed buffers go back to a pool and are reused by later arrays of
// the same size, as long as the pool stays within the cache limit.

// Bytes the pool may keep for reuse; returns the previous limit. The default
// keeps everything.
size_t setCacheLimit(size_t bytes);
// Frees every pooled buffer not in use.
void clearCache();
size_t activeMemory();  // bytes of buffers held by arrays now
size_t cacheMemory();   // bytes kept for reuse
size_t peakMemory();    // high-water mark of activeMemory()
void resetPeakMemory();

// ---------------------------------------------------------------------------
// Threads: the number of OpenMP threads the engine and oneDNN use. Defaults to
// OMP_NUM_THREADS when it is set, else to the number of online CPUs.
int threadCount();
void setThreadCount(int threads);

// ---------------------------------------------------------------------------
// float16 conversion (IEEE binary16, round-to-nearest-even), for kernels
// written outside the engine.
float halfToFloat(uint16_t h);
uint16_t floatToHalf(float f);
void halfToFloat(const uint16_t* src, float* dst, size_t count);
void floatToHalf(const float* src, uint16_t* dst, size_t count);

}  // namespace nrv::voice::compute
