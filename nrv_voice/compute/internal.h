// Shared by the engine's source files only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nrv_voice/compute/array.h"

namespace nrv::voice::compute::detail {

// True when the vector kernels are on (vector_kernels.h has the levels).
// Tests switch them off to check the plain loops against the same references.
bool vectorKernels();

// Floats of scratch a convolution works in at a time (rows of the image are
// taken in blocks that fit). Tests shrink it to cross block boundaries.
int64_t& convolutionBlockFloats();

// Sets oneDNN's and OpenMP's thread count on the calling thread to
// threadCount() (OpenMP keeps the count per thread).
void applyThreads();

// Work below this many elements stays on the calling thread.
inline constexpr int64_t kParallelGrain = 1 << 15;

int normalizeAxis(int axis, int ndim, const char* op);
[[noreturn]] void fail(const std::string& message);
Shape broadcastShapes(const Shape& a, const Shape& b, const char* op);
// Element strides of `shape` read as `target` under broadcasting (0 on
// broadcast axes), with as many entries as `target` has axes.
std::vector<int64_t> broadcastStrides(const Shape& shape, const Shape& target);
std::vector<int64_t> contiguousStrides(const Shape& shape);

// dst (contiguous, row-major over `shape`) = the elements of src at
// offset Σ index[i] · srcStrides[i], for elements of `elementSize` bytes.
void gatherCopy(const void* src, void* dst, const Shape& shape, const std::vector<int64_t>& srcStrides,
                size_t elementSize);

// float32 view of a float array: `a` itself when it already is float32.
Array asFloat32(const Array& a);

// Elements of a float array (float32 or float16) as float32, into `out`.
void loadFloats(const Array& a, int64_t start, int64_t count, float* out);

struct VectorKernels;

// loadFloats on the given vector kernels, or on the plain loop without them.
// Runs inside parallel regions, so it converts on the calling thread.
void loadRow(const Array& a, int64_t offset, int64_t n, float* out, const VectorKernels* vector);

// Rows [first, first + rows) of x (float16 or float32, rows of its last
// axis c) under layer norm with weight w and bias b (c floats each), the
// values layerNorm gives them, rounded to float16 when `half` is set, into
// out as float32. Runs on the calling thread.
void normalisedRows(const Array& x, int64_t first, int64_t rows, const float* w, const float* b, float* out,
                    bool half);

}  // namespace nrv::voice::compute::detail
