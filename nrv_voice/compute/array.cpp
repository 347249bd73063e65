// Arrays: construction, element types and layout operations.
#include "nrv_voice/compute/array.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "nrv_voice/compute/internal.h"
#include "nrv_voice/compute/vector_kernels.h"

namespace nrv::voice::compute {

namespace detail {

// Builds and rearranges the dense row-major arrays of the compute layer and converts their element
// types. Most layout operations work out a result shape and a list of source strides, then leave
// the copying to gatherCopy, which simplifies the axes and picks a plain, blocked or tiled loop.
// Reshaping and some slices move no elements and only change the array's description. Strides
// count elements, not bytes, and follow from the shape alone, since no array stores its own. Bad
// arguments end here as std::invalid_argument.
void fail(const std::string& message) { throw std::invalid_argument("compute: " + message); }

// A negative axis counts from the end: -1 with three axes becomes 2. With zero axes no value
// passes, so the callers can index the shape with the result unchecked.
int normalizeAxis(int axis, int ndim, const char* op) {
  const int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) {
    fail(std::string(op) + ": axis " + std::to_string(axis) + " out of range for " + std::to_string(ndim) +
         " axes");
  }
  return a;
}

// Shapes are aligned at their last axis and the shorter one is padded with ones in front: {3, 1}
// with {4} gives {3, 4}. A length of 1 yields to the other length even when that is 0, so an empty
// axis stays empty.
Shape broadcastShapes(const Shape& a, const Shape& b, const char* op) {
  const size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (x != y && x != 1 && y != 1) fail(std::string(op) + ": shapes cannot be broadcast together");
    out[i] = x == 1 ? y : x;
  }
  return out;
}

// Works from the last axis outwards, each stride being the product of the lengths behind it: {2,
// 3, 4} gives {12, 4, 1}.
std::vector<int64_t> contiguousStrides(const Shape& shape) {
  std::vector<int64_t> strides(shape.size());
  int64_t s = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    s *= shape[i];
  }
  return strides;
}

// A stride of 0 makes the copy read the same source element again along that axis. Shape {3, 1}
// seen as {2, 3, 4} gives {0, 1, 0}. The target needs at least as many axes as the shape, or the
// offset wraps around.
std::vector<int64_t> broadcastStrides(const Shape& shape, const Shape& target) {
  const std::vector<int64_t> own = contiguousStrides(shape);
  std::vector<int64_t> strides(target.size(), 0);
  const size_t offset = target.size() - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) strides[offset + i] = shape[i] == 1 ? 0 : own[i];
  return strides;
}

namespace {

// Whole rows gathered from far apart: the network's transposes between
// sequence axes (bins and frames, heads and positions) read each destination
// row from a source row a whole plane away. Walking the destination in order
// then touches a new stretch of the source for every row (short rows use part
// of each cache line, the rest is gone before its turn), so rows are copied in
// square blocks over the destination's row axis and the outer axis whose
// source rows lie nearest together: within a block the source is read in runs
// along that axis and the destination written in runs along its rows. False
// when no outer axis lies nearer than the row axis.
template <class T>
bool blockedRowCopy(const T* src, T* dst, const Shape& shape, const std::vector<int64_t>& strides, int threads) {
  const int n = static_cast<int>(shape.size());
  const int b = n - 2;
  const int64_t inner = shape[n - 1];
  int a = -1;
  for (int i = 0; i < b; ++i) {
    // Stride 0 is a repeated axis, which has no neighbouring source rows to run along, so it is
    // never chosen.
    if (strides[i] > 0 && strides[i] < strides[b] && (a < 0 || strides[i] < strides[a])) a = i;
  }
  constexpr int64_t kBlock = 16;
  constexpr int64_t kNearBytes = 1024;
  // Nothing has been written when this returns false, so the caller can go on with its row loop.
  // For 16-bit elements of shape {8, 100, 32} with strides {32, 256, 1}, axis 0 is chosen: its
  // rows lie 64 bytes apart, well within the limit.
  if (a < 0 || shape[b] < kBlock || shape[a] < 2 || strides[a] * static_cast<int64_t>(sizeof(T)) > kNearBytes) {
    return false;
  }
  const std::vector<int64_t> dstStrides = contiguousStrides(shape);
  const int64_t blocksA = (shape[a] + kBlock - 1) / kBlock, blocksB = (shape[b] + kBlock - 1) / kBlock;
  int64_t outer = 1;  // every axis but a, b and the rows
  for (int i = 0; i < b; ++i) {
    if (i != a) outer *= shape[i];
  }
  // One job is one block of rows for one position on the remaining axes. In the {8, 100, 32} case
  // there is 1 block over the 8 and 7 over the 100, the last holding only 4 rows, so 7 jobs. No
  // two jobs write the same destination row, so the threads need no locking.
  const int64_t jobs = outer * blocksA * blocksB;
  const size_t rowBytes = static_cast<size_t>(inner) * sizeof(T);
  const int64_t sa = strides[a], sb = strides[b], da = dstStrides[a], db = dstStrides[b];
#pragma omp parallel for num_threads(static_cast<int>(std::min<int64_t>(threads, jobs))) schedule(static)
  for (int64_t job = 0; job < jobs; ++job) {
    int64_t rest = job / (blocksA * blocksB);
    const int64_t blockA = job / blocksB % blocksA, blockB = job % blocksB;
    int64_t srcOffset = 0, dstOffset = 0;
    // The remaining part of the job number is split into one index per axis, last axis fastest.
    // Source and destination offsets are summed side by side because the two sides have different
    // strides.
    for (int i = b - 1; i >= 0; --i) {
      if (i == a) continue;
      const int64_t index = rest % shape[i];
      rest /= shape[i];
      srcOffset += index * strides[i];
      dstOffset += index * dstStrides[i];
    }
    const int64_t a0 = blockA * kBlock, a1 = std::min(shape[a], a0 + kBlock);
    const int64_t b0 = blockB * kBlock, b1 = std::min(shape[b], b0 + kBlock);
    for (int64_t j = b0; j < b1; ++j) {
      const T* s = src + srcOffset + j * sb;
      T* d = dst + dstOffset + j * db;
      for (int64_t i = a0; i < a1; ++i) {
        switch (rowBytes) {
          case 32: std::memcpy(d + i * da, s + i * sa, 32); break;
          case 64: std::memcpy(d + i * da, s + i * sa, 64); break;
          case 128: std::memcpy(d + i * da, s + i * sa, 128); break;
          default: std::memcpy(d + i * da, s + i * sa, rowBytes); break;
        }
      }
    }
  }
  return true;
}

// Copies into a dense destination in one of three ways: blocked rows when the source rows are
// contiguous but far apart, tiles when the contiguous source axis has moved away from the end, and
// otherwise row by row. No axis may have length 0, since lengths serve as divisors and thread
// counts must be at least 1; gatherCopy sees to that.
template <class T>
void gatherTyped(const T* src, T* dst, const Shape& shape, const std::vector<int64_t>& strides) {
  const int n = static_cast<int>(shape.size());
  if (n == 0) {
    dst[0] = src[0];
    return;
  }
  const int64_t inner = shape[n - 1];
  const int64_t innerStride = strides[n - 1];
  int64_t rows = 1;
  for (int i = 0; i < n - 1; ++i) rows *= shape[i];
  // A transpose that moves the contiguous source axis: copy in tiles over that
  // axis and the last one, so both sides stay in cache.
  int tileAxis = -1;
  if (innerStride != 1 && innerStride != 0) {
    for (int i = n - 2; i >= 0; --i) {
      if (strides[i] == 1) {
        tileAxis = i;
        break;
      }
    }
  }
  const int64_t total = rows * inner;
  // Small copies, and calls made from inside a parallel region, stay on the calling thread rather
  // than start a team of their own.
  const int threads = total < kParallelGrain || omp_in_parallel() ? 1 : threadCount();
  if (innerStride == 1 && n >= 3 && blockedRowCopy(src, dst, shape, strides, threads)) return;
  if (tileAxis < 0) {
    // Each thread walks its own stretch of rows, stepping the source offset
    // axis by axis rather than working it out of the row number each time.
    const int parts = static_cast<int>(std::min<int64_t>(threads, rows));
    const size_t rowBytes = static_cast<size_t>(inner) * sizeof(T);
#pragma omp parallel for num_threads(parts) schedule(static)
    for (int part = 0; part < parts; ++part) {
      // Multiplying before dividing gives stretches that meet without gap or overlap: 10 rows in 3
      // parts are 0 to 3, 3 to 6 and 6 to 10.
      const int64_t r0 = rows * part / parts, r1 = rows * (part + 1) / parts;
      int64_t index[kMaxAxes] = {};
      int64_t offset = 0;
      // Only the first row of a stretch has its position divided out of the row number; the loop
      // at the end of each row keeps index and offset in step from there.
      for (int64_t i = n - 2, rest = r0; i >= 0; --i) {
        index[i] = rest % shape[i];
        rest /= shape[i];
        offset += index[i] * strides[i];
      }
      for (int64_t r = r0; r < r1; ++r) {
        const T* s = src + offset;
        T* d = dst + r * inner;
        if (innerStride == 1) {
          // Short rows (a head's values) are copied with a fixed length the
          // compiler turns into a few vector moves.
          switch (rowBytes) {
            case 32: std::memcpy(d, s, 32); break;
            case 64: std::memcpy(d, s, 64); break;
            case 128: std::memcpy(d, s, 128); break;
            default: std::memcpy(d, s, rowBytes); break;
          }
        } else if (innerStride == 0) {
          std::fill(d, d + inner, *s);
        } else {
          for (int64_t j = 0; j < inner; ++j) d[j] = s[j * innerStride];
        }
        // Steps like an odometer: the last row axis advances, and one that runs over is taken back
        // to its start and carries into the axis before it. With row axes {2, 3} and strides {12,
        // 4}, the offsets run 0, 4, 8, then 12 - 12 + 12 = 12.
        for (int i = n - 2; i >= 0; --i) {
          offset += strides[i];
          if (++index[i] < shape[i]) break;
          offset -= strides[i] * shape[i];
          index[i] = 0;
        }
      }
    }
    return;
  }
  constexpr int64_t kTile = 32;
  const int64_t tileLength = shape[tileAxis];
  const std::vector<int64_t> dstStrides = contiguousStrides(shape);
  const int64_t outer = rows / tileLength;  // rows over every axis but the tile axis and the last
  // Rounded up, so the last tile may be short. Transposing 100 x 70 gives a destination of {70,
  // 100} with strides {1, 70}: the tile axis is 0, and its 70 rows fall into tiles 0 to 32, 32 to
  // 64 and 64 to 70.
  const int64_t tiles = (tileLength + kTile - 1) / kTile;
#pragma omp parallel for num_threads(std::min<int64_t>(threads, outer * tiles)) schedule(static)
  for (int64_t job = 0; job < outer * tiles; ++job) {
    const int64_t o = job / tiles;
    const int64_t i0 = (job % tiles) * kTile;
    const int64_t i1 = std::min(tileLength, i0 + kTile);
    int64_t rest = o, srcOffset = 0, dstOffset = 0;
    for (int i = n - 2; i >= 0; --i) {
      if (i == tileAxis) continue;
      const int64_t index = rest % shape[i];
      rest /= shape[i];
      srcOffset += index * strides[i];
      dstOffset += index * dstStrides[i];
    }
    const int64_t dstTileStride = dstStrides[tileAxis];
    for (int64_t j0 = 0; j0 < inner; j0 += kTile) {
      const int64_t j1 = std::min(inner, j0 + kTile);
      for (int64_t i = i0; i < i1; ++i) {
        // The tile axis has source stride 1, so the row number i is itself the source offset.
        const T* s = src + srcOffset + i;
        T* d = dst + dstOffset + i * dstTileStride;
        for (int64_t j = j0; j < j1; ++j) d[j] = s[j * innerStride];
      }
    }
  }
}

}  // namespace

// Fills dst densely in the order of shape, reading src at the given strides. A permuted, zero or
// oversized stride is what makes the same routine serve transposes, broadcasts and slices.
void gatherCopy(const void* src, void* dst, const Shape& shape, const std::vector<int64_t>& srcStrides,
                size_t elementSize) {
  for (int64_t n : shape) {
    if (n == 0) return;
  }
  // Drop axes of length 1 and merge axes the source walks contiguously.
  Shape s;
  std::vector<int64_t> st;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    // The outer axis merges with this one when one outer step equals a full walk of the inner
    // axis. Shape {2, 3, 4} with strides {12, 4, 1} shrinks to a single axis of 24, hence one
    // memcpy. Neighbouring repeated axes merge too, as 0 equals 0 times any length. If every
    // length is 1, no axis is left and one element is copied.
    if (!s.empty() && st.back() == srcStrides[i] * shape[i]) {
      s.back() *= shape[i];
      st.back() = srcStrides[i];
    } else {
      s.push_back(shape[i]);
      st.push_back(srcStrides[i]);
    }
  }
  // Only the width matters for a move, so unsigned integers carry the bits of every type
  // unchanged, NaN patterns of floats included.
  switch (elementSize) {
    case 1: gatherTyped(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), s, st); break;
    case 2: gatherTyped(static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst), s, st); break;
    case 4: gatherTyped(static_cast<const uint32_t*>(src), static_cast<uint32_t*>(dst), s, st); break;
    default: gatherTyped(static_cast<const uint64_t*>(src), static_cast<uint64_t*>(dst), s, st); break;
  }
}

Array asFloat32(const Array& a) { return a.dtype() == Dtype::float32 ? a : astype(a, Dtype::float32); }

// Start and count are in elements. Anything but float32 is read as float16 bits, so callers may
// pass only these two types.
void loadFloats(const Array& a, int64_t start, int64_t count, float* out) {
  if (a.dtype() == Dtype::float32) {
    std::memcpy(out, a.data<float>() + start, static_cast<size_t>(count) * 4);
  } else {
    halfToFloat(a.data<uint16_t>() + start, out, static_cast<size_t>(count));
  }
}

// Like loadFloats, for float32 and float16 only. A null kernel table is allowed and means
// converting one element at a time.
void loadRow(const Array& a, int64_t offset, int64_t n, float* out, const VectorKernels* vector) {
  if (a.dtype() == Dtype::float32) {
    std::memcpy(out, a.data<float>() + offset, static_cast<size_t>(n) * 4);
  } else if (vector != nullptr) {
    vector->halfToFloat(a.data<uint16_t>() + offset, out, n);
  } else {
    for (int64_t i = 0; i < n; ++i) out[i] = halfToFloat(a.data<uint16_t>()[offset + i]);
  }
}

}  // namespace detail

using detail::fail;
using detail::normalizeAxis;

std::string nameOf(Dtype dtype) {
  switch (dtype) {
    case Dtype::boolean: return "bool";
    case Dtype::uint8: return "uint8";
    case Dtype::uint16: return "uint16";
    case Dtype::uint32: return "uint32";
    case Dtype::uint64: return "uint64";
    case Dtype::int8: return "int8";
    case Dtype::int16: return "int16";
    case Dtype::int32: return "int32";
    case Dtype::int64: return "int64";
    case Dtype::float16: return "float16";
    case Dtype::bfloat16: return "bfloat16";
    case Dtype::float32: return "float32";
  }
  return "?";
}

int64_t Array::dim(int axis) const { return shape_[normalizeAxis(axis, ndim(), "dim")]; }

// Clearing the bytes is enough because an all-zero pattern is the value 0 in every element type.
Array zeros(const Shape& shape, Dtype dtype) {
  Array a(shape, dtype);
  std::memset(a.bytes(), 0, a.nbytes());
  return a;
}

// The value is converted once, as an array without axes, and then repeated by the broadcast, so
// all elements hold identical bits.
Array full(const Shape& shape, float value, Dtype dtype) {
  Array one = fromValues(std::span<const float>(&value, 1), {}, dtype);
  return broadcastTo(one, shape);
}

// The values pass through float32 whatever the target type, and an empty shape takes exactly one
// value.
Array fromValues(std::span<const float> values, const Shape& shape, Dtype dtype) {
  Array f(shape, Dtype::float32);
  if (static_cast<int64_t>(values.size()) != f.size()) fail("fromValues: value count does not match the shape");
  std::copy(values.begin(), values.end(), f.data<float>());
  return dtype == Dtype::float32 ? f : astype(f, dtype);
}

std::vector<float> toFloats(const Array& a) {
  Array f = detail::asFloat32(a);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// ---------------------------------------------------------------------------
// Type conversion

namespace {

// A bfloat16 is the upper half of a float32, so widening is exact.
float bfloat16ToFloat(uint16_t v) {
  const uint32_t bits = static_cast<uint32_t>(v) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t floatToBfloat16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // NaN is handled before rounding. Dropping the low half could leave an empty mantissa, which
  // would read as infinity; the added bit keeps it a NaN.
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
  // Rounds to nearest with ties to even, the lowest kept bit deciding a tie: 0x3f808000 becomes
  // 0x3f80, while 0x3f818000 becomes 0x3f82. A carry may run into the exponent, so the largest
  // finite floats round up to infinity.
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

// Double is the common ground for conversions without a path of their own. It holds every listed
// type exactly except 64-bit integers beyond 2^53, which are rounded.
double readElement(const Array& a, int64_t i) {
  switch (a.dtype()) {
    case Dtype::boolean: return a.data<uint8_t>()[i] != 0;
    case Dtype::uint8: return a.data<uint8_t>()[i];
    case Dtype::uint16: return a.data<uint16_t>()[i];
    case Dtype::uint32: return a.data<uint32_t>()[i];
    case Dtype::uint64: return static_cast<double>(a.data<uint64_t>()[i]);
    case Dtype::int8: return a.data<int8_t>()[i];
    case Dtype::int16: return a.data<int16_t>()[i];
    case Dtype::int32: return a.data<int32_t>()[i];
    case Dtype::int64: return static_cast<double>(a.data<int64_t>()[i]);
    case Dtype::float16: return halfToFloat(a.data<uint16_t>()[i]);
    case Dtype::bfloat16: return bfloat16ToFloat(a.data<uint16_t>()[i]);
    case Dtype::float32: return a.data<float>()[i];
  }
  return 0;
}

// Float to integer: truncation toward zero, NaN to 0, saturated at the type's range.
template <class T>
T toInteger(double v) {
  if (std::isnan(v)) return 0;
  const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  // Both limits are tested before the cast, since casting an out-of-range double is undefined. For
  // int64 the upper limit rounds to 2^63 as a double, so the test must include equality. For
  // uint8, 300.7 gives 255, -3 gives 0 and 2.9 gives 2.
  if (v <= lo) return std::numeric_limits<T>::lowest();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

void writeElement(Array& a, int64_t i, double v) {
  switch (a.dtype()) {
    case Dtype::boolean: a.data<uint8_t>()[i] = v != 0; break;
    case Dtype::uint8: a.data<uint8_t>()[i] = toInteger<uint8_t>(v); break;
    case Dtype::uint16: a.data<uint16_t>()[i] = toInteger<uint16_t>(v); break;
    case Dtype::uint32: a.data<uint32_t>()[i] = toInteger<uint32_t>(v); break;
    case Dtype::uint64: a.data<uint64_t>()[i] = toInteger<uint64_t>(v); break;
    case Dtype::int8: a.data<int8_t>()[i] = toInteger<int8_t>(v); break;
    case Dtype::int16: a.data<int16_t>()[i] = toInteger<int16_t>(v); break;
    case Dtype::int32: a.data<int32_t>()[i] = toInteger<int32_t>(v); break;
    case Dtype::int64: a.data<int64_t>()[i] = toInteger<int64_t>(v); break;
    case Dtype::float16: a.data<uint16_t>()[i] = floatToHalf(static_cast<float>(v)); break;
    case Dtype::bfloat16: a.data<uint16_t>()[i] = floatToBfloat16(static_cast<float>(v)); break;
    case Dtype::float32: a.data<float>()[i] = static_cast<float>(v); break;
  }
}

}  // namespace

Array astype(const Array& a, Dtype dtype) {
  if (a.dtype() == dtype) return a;
  Array out(a.shape(), dtype);
  const int64_t n = a.size();
  if (a.dtype() == Dtype::float16 && dtype == Dtype::float32) {
    halfToFloat(a.data<uint16_t>(), out.data<float>(), static_cast<size_t>(n));
  } else if (a.dtype() == Dtype::float32 && dtype == Dtype::float16) {
    floatToHalf(a.data<float>(), out.data<uint16_t>(), static_cast<size_t>(n));
  } else if (a.dtype() == Dtype::bfloat16 && dtype == Dtype::float32) {
    const uint16_t* s = a.data<uint16_t>();
    float* d = out.data<float>();
    for (int64_t i = 0; i < n; ++i) d[i] = bfloat16ToFloat(s[i]);
  } else {
    // Integer to integer also goes through double and so saturates rather than wraps: int32 -1
    // becomes uint8 0.
    for (int64_t i = 0; i < n; ++i) writeElement(out, i, readElement(a, i));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Layout

Array reshape(const Array& a, Shape shape) {
  int64_t known = 1;
  int inferred = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A second -1 falls through to the negative length check and is refused.
    if (shape[i] == -1 && inferred < 0) {
      inferred = static_cast<int>(i);
    } else {
      if (shape[i] < 0) fail("reshape: negative axis length");
      known *= shape[i];
    }
  }
  if (inferred >= 0) {
    // With a known product of 0 any length would fit, so nothing can be inferred.
    if (known == 0 || a.size() % known != 0) fail("reshape: cannot infer the axis length");
    shape[inferred] = a.size() / known;
    known *= shape[inferred];
  }
  if (known != a.size()) fail("reshape: the new shape holds a different number of elements");
  // The row walk in gatherTyped keeps its indices in an array of kMaxAxes entries and relies on
  // this limit.
  if (static_cast<int>(shape.size()) > kMaxAxes) fail("arrays have at most 5 axes");
  Array out = a;
  out.shape_ = std::move(shape);
  return out;
}

// Result axis i walks source axis axes[i], so shape and strides are permuted alike. Shape {2, 3,
// 4} with axes {2, 0, 1} gives {4, 2, 3} and strides {1, 12, 4}.
Array transpose(const Array& a, const std::vector<int>& axes) {
  const int n = a.ndim();
  if (static_cast<int>(axes.size()) != n) fail("transpose: one entry per axis needed");
  std::vector<bool> seen(n, false);
  Shape shape(n);
  std::vector<int64_t> strides(n);
  const std::vector<int64_t> own = detail::contiguousStrides(a.shape());
  for (int i = 0; i < n; ++i) {
    const int axis = normalizeAxis(axes[i], n, "transpose");
    if (seen[axis]) fail("transpose: repeated axis");
    seen[axis] = true;
    shape[i] = a.shape()[axis];
    strides[i] = own[axis];
  }
  Array out(shape, a.dtype());
  detail::gatherCopy(a.bytes(), out.bytes(), shape, strides, sizeOf(a.dtype()));
  return out;
}

Array transpose(const Array& a) {
  std::vector<int> axes(a.ndim());
  // Filling from the back gives the reversed order, {2, 1, 0} for three axes.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes);
}

Array slice(const Array& a, int axis, int64_t start, int64_t stop) {
  axis = normalizeAxis(axis, a.ndim(), "slice");
  const int64_t length = a.shape()[axis];
  // Bounds are clamped, not refused. A negative start becomes 0 rather than counting from the end,
  // and a stop before the start gives an empty slice.
  start = std::clamp<int64_t>(start, 0, length);
  stop = std::clamp<int64_t>(stop, start, length);
  Shape shape = a.shape();
  shape[axis] = stop - start;
  const std::vector<int64_t> strides = detail::contiguousStrides(a.shape());
  // When every axis before the sliced one has length 1, the selected elements are consecutive and
  // a moved offset suffices. Rows 2 to 5 of {1, 10, 4} begin at element 8 and number 12. Otherwise
  // the pieces lie apart and are gathered.
  if (a.valid() && std::all_of(shape.begin(), shape.begin() + axis, [](int64_t n) { return n == 1; })) {
    Array view = a;
    view.offset_ += static_cast<size_t>(start * strides[axis]) * sizeOf(a.dtype());
    view.size_ = (stop - start) * strides[axis];
    view.shape_ = std::move(shape);
    return view;
  }
  Array out(shape, a.dtype());
  // The strides stay those of the whole source, so the copy skips what lies outside the slice.
  const auto* src = static_cast<const uint8_t*>(a.bytes()) + start * strides[axis] * sizeOf(a.dtype());
  detail::gatherCopy(src, out.bytes(), shape, strides, sizeOf(a.dtype()));
  return out;
}

// Unlike slice, a negative index counts from the end and one out of range fails. The axis is cut
// to length 1 and then dropped from the shape.
Array take(const Array& a, int64_t index, int axis) {
  axis = normalizeAxis(axis, a.ndim(), "take");
  if (index < 0) index += a.shape()[axis];
  if (index < 0 || index >= a.shape()[axis]) fail("take: index out of range");
  Shape shape = a.shape();
  shape.erase(shape.begin() + axis);
  return reshape(slice(a, axis, index, index + 1), shape);
}

Array expandDims(const Array& a, int axis) {
  // Checked against one axis more than the array has, so -1 puts the new axis last.
  axis = normalizeAxis(axis, a.ndim() + 1, "expandDims");
  Shape shape = a.shape();
  shape.insert(shape.begin() + axis, 1);
  return reshape(a, shape);
}

Array broadcastTo(const Array& a, const Shape& shape) {
  // The joint shape must equal the target, which rejects a target that would itself have to grow:
  // {3} to {1} gives {3} and fails.
  if (detail::broadcastShapes(a.shape(), shape, "broadcastTo") != shape) {
    fail("broadcastTo: the array does not broadcast to the shape");
  }
  if (a.shape() == shape) return a;
  Array out(shape, a.dtype());
  detail::gatherCopy(a.bytes(), out.bytes(), shape, detail::broadcastStrides(a.shape(), shape),
                     sizeOf(a.dtype()));
  return out;
}

Array concatenate(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) fail("concatenate: no arrays");
  const int n = arrays[0].ndim();
  axis = normalizeAxis(axis, n, "concatenate");
  Dtype dtype = arrays[0].dtype();
  Shape shape = arrays[0].shape();
  shape[axis] = 0;
  for (const Array& a : arrays) {
    if (a.ndim() != n) fail("concatenate: arrays differ in their number of axes");
    for (int i = 0; i < n; ++i) {
      if (i != axis && a.shape()[i] != shape[i]) fail("concatenate: shapes differ off the joined axis");
    }
    shape[axis] += a.shape()[axis];
    // Mixed types all become float32, and once they have, a later array of another type leaves it
    // so.
    if (a.dtype() != dtype) dtype = Dtype::float32;
  }
  Array out(shape, dtype);
  const size_t es = sizeOf(dtype);
  int64_t outer = 1;
  for (int i = 0; i < axis; ++i) outer *= shape[i];
  int64_t inner = 1;
  for (int i = axis + 1; i < n; ++i) inner *= shape[i];
  const int64_t outRow = shape[axis] * inner;
  int64_t at = 0;
  // Each array fills its own stretch of every result row, at being where it starts. Joining {2, 3}
  // and {2, 2} on axis 1 gives rows of 5: the first array takes places 0 to 2, the second 3 and 4.
  for (const Array& part : arrays) {
    const Array a = astype(part, dtype);
    const int64_t row = a.shape()[axis] * inner;
    const auto* s = static_cast<const uint8_t*>(a.bytes());
    auto* d = static_cast<uint8_t*>(out.bytes()) + at * es;
    const int threads =
        outer * row < detail::kParallelGrain || omp_in_parallel() ? 1 : static_cast<int>(std::min<int64_t>(threadCount(), outer));
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int64_t o = 0; o < outer; ++o) {
      std::memcpy(d + o * outRow * es, s + o * row * es, static_cast<size_t>(row) * es);
    }
    at += row;
  }
  return out;
}

// Gives each array a new axis of length 1 and joins along it: two arrays of {3, 4} on axis 0
// become {2, 3, 4}. Differing shapes are caught by concatenate.
Array stack(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) fail("stack: no arrays");
  axis = normalizeAxis(axis, arrays[0].ndim() + 1, "stack");
  std::vector<Array> expanded;
  expanded.reserve(arrays.size());
  for (const Array& a : arrays) expanded.push_back(expandDims(a, axis));
  return concatenate(expanded, axis);
}

}  // namespace nrv::voice::compute
