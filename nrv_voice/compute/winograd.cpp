// Layer norm and the Winograd feed-forward block.
#include "nrv_voice/compute/winograd.h"

#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "nrv_voice/compute/internal.h"
#include "nrv_voice/compute/vector_kernels.h"

namespace nrv::voice::compute {
using detail::fail;
using detail::loadRow;
using Kernels = detail::VectorKernels;

namespace {

constexpr int kOutputs = 6;   // outputs per tile
constexpr int kWindow = 12;   // inputs per tile: 6 + 7 − 1
constexpr int kLeadIn = 3;    // the window of tile t starts at 6t − 3
constexpr float kEpsilon = 1e-5f;

// Tiles per chunk: enough rows for each of the 12 products to run near
// sgemm's full rate, while the chunk's windows, channel mixes and hidden rows
// (about 28 KB per tile at C = 64, H = 128) stay in the core's own caches.
constexpr int64_t kChunkTiles = 64;

// ---------------------------------------------------------------------------
// Row helpers: every kernel works on float32 rows and rounds through float16
// where the storage type asks for it.

float roundHalf(float v) { return halfToFloat(floatToHalf(v)); }

// The plain loops' rounding step (the vector kernels round as they store).
void roundRows(bool half, float* v, int64_t n) {
  if (!half) return;
  for (int64_t i = 0; i < n; ++i) v[i] = roundHalf(v[i]);
}

void storeRow(Array& a, int64_t offset, int64_t n, const float* in, const Kernels* vector) {
  if (a.dtype() == Dtype::float32) {
    std::memcpy(a.data<float>() + offset, in, static_cast<size_t>(n) * 4);
  } else if (vector != nullptr) {
    vector->floatToHalf(in, a.data<uint16_t>() + offset, n);
  } else {
    for (int64_t i = 0; i < n; ++i) a.data<uint16_t>()[offset + i] = floatToHalf(in[i]);
  }
}

// ---------------------------------------------------------------------------
// Layer norm of one row of c values.

void normaliseRowPlain(const float* v, int64_t c, const float* w, const float* b, float* out) {
  float total = 0.0f;
  for (int64_t i = 0; i < c; ++i) total += v[i];
  const float mu = total / static_cast<float>(c);
  float squares = 0.0f;
  for (int64_t i = 0; i < c; ++i) squares += (v[i] - mu) * (v[i] - mu);
  const float rs = 1.0f / std::sqrt(squares / static_cast<float>(c) + kEpsilon);
  for (int64_t i = 0; i < c; ++i) out[i] = (v[i] - mu) * rs * w[i] + b[i];
}

// `rows` normalised rows of x from row `first` on into out, rounded to
// float16 when `half` is set. `scratch` holds one row of c floats.
void normaliseRows(const Kernels* vector, const Array& x, int64_t first, int64_t rows, int64_t c, const float* w,
                   const float* b, float* out, bool half, float* scratch) {
  if (vector != nullptr) {
    const size_t offset = static_cast<size_t>(first * c) * sizeOf(x.dtype());
    vector->normaliseRows(static_cast<const char*>(x.bytes()) + offset, x.dtype() == Dtype::float16, rows, c, w, b,
                          out, half);
    return;
  }
  for (int64_t r = 0; r < rows; ++r) {
    loadRow(x, (first + r) * c, c, scratch, vector);
    normaliseRowPlain(scratch, c, w, b, out + r * c);
    roundRows(half, out + r * c, c);
  }
}

// ---------------------------------------------------------------------------
// Winograd transforms of one tile.

// v[j · plane + ch] = Σ_l bt[j·12 + l] · rows[l · width + ch] for the 12 rows
// of one window.
void transformPlain(const float* bt, const float* rows, int64_t width, float* v, int64_t plane) {
  for (int j = 0; j < kWindow; ++j) {
    for (int64_t ch = 0; ch < width; ++ch) {
      float acc = 0.0f;
      for (int l = 0; l < kWindow; ++l) acc += bt[j * kWindow + l] * rows[l * width + ch];
      v[j * plane + ch] = acc;
    }
  }
}

void transform(const Kernels* vector, bool half, const float* bt, const float* rows, int64_t width, float* v,
               int64_t plane) {
  if (vector != nullptr) {
    vector->transform(bt, rows, width, v, plane, half);
    return;
  }
  transformPlain(bt, rows, width, v, plane);
  if (half) {
    for (int j = 0; j < kWindow; ++j) roundRows(true, v + j * plane, width);
  }
}

float silu(float g) { return g / (1.0f + std::exp(-g)); }

// Output transform, biases and SiLU gate of one tile: m holds the tile's 12
// mixed rows (plane apart) of 2H values; `count` outputs go to y (rows of H).
// The vector form rounds the mixed rows to float16 as it loads them when
// `half` is set (each is loaded once), which spares a pass over them.
void gatePlain(const float* at, const float* m, int64_t plane, int64_t hidden, const float* bias, int count,
               float* y) {
  for (int i = 0; i < count; ++i) {
    for (int64_t ch = 0; ch < hidden; ++ch) {
      float g = 0.0f, v = 0.0f;
      for (int p = 0; p < kWindow; ++p) {
        g += at[i * kWindow + p] * m[p * plane + ch];
        v += at[i * kWindow + p] * m[p * plane + hidden + ch];
      }
      y[i * hidden + ch] = silu(bias[ch] + g) * (bias[hidden + ch] + v);
    }
  }
}

void gate(const Kernels* vector, bool half, const float* at, const float* m, int64_t plane, int64_t hidden,
          const float* bias, int count, float* y) {
  if (vector != nullptr) {
    vector->gate(at, m, plane, hidden, bias, count, y, half);
    return;
  }
  gatePlain(at, m, plane, hidden, bias, count, y);
  roundRows(half, y, count * hidden);
}

// Output transform, bias and half residual of one output row:
// out = x + 0.5 · (bias + Σ_p at[p] · m[p · plane]).
void residualPlain(const float* at, const float* m, int64_t plane, int64_t width, const float* bias,
                   const float* x, float* out) {
  for (int64_t ch = 0; ch < width; ++ch) {
    float acc = 0.0f;
    for (int p = 0; p < kWindow; ++p) acc += at[p] * m[p * plane + ch];
    out[ch] = x[ch] + 0.5f * (bias[ch] + acc);
  }
}

// Row-major C = A · B through oneDNN, on the calling thread's share of the
// work (inside a parallel region oneDNN runs single-threaded).
void product(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, float* c, int64_t ldc) {
  const dnnl_status_t status = dnnl_sgemm('N', 'N', m, n, k, 1.0f, a, lda, b, n, 0.0f, c, ldc);
  if (status != dnnl_success) fail("oneDNN sgemm failed with status " + std::to_string(status));
}

// A float32 view of a float array (the values unchanged).
Array floats(const Array& a, const char* what) {
  if (!a.valid() || !isFloating(a.dtype())) fail(std::string("winogradFeedForward: ") + what + " must be a float array");
  return a.dtype() == Dtype::float32 ? a : astype(a, Dtype::float32);
}

// Tiles [t0, t1) of sequence b.
struct Run {
  int64_t b, t0, t1;
};

// How the tiles are cut into chunks. Long sequences are split into near-equal
// parts of at most kChunkTiles tiles; short ones are grouped whole, as many
// as come nearest to kChunkTiles tiles (up to half as many again: two
// sequences of 34 tiles make one chunk rather than two of 34, whose products
// run well below the rate of longer ones), so a chunk never needs a
// neighbour's tile unless it splits a sequence.
struct Chunks {
  int64_t sequences, tiles;  // N and tiles per sequence
  int64_t parts = 1;         // chunks per sequence (long sequences)
  int64_t group = 1;         // sequences per chunk (short sequences)
  int64_t most = kChunkTiles;  // the most tiles of any chunk

  Chunks(int64_t n, int64_t tilesPerSequence) : sequences(n), tiles(tilesPerSequence) {
    if (tiles >= kChunkTiles) {
      parts = (tiles + kChunkTiles - 1) / kChunkTiles;
    } else {
      group = std::max<int64_t>(1, (kChunkTiles + tiles / 2) / tiles);
      most = std::max(most, group * tiles);
    }
  }
  int64_t count() const { return parts > 1 || group == 1 ? sequences * parts : (sequences + group - 1) / group; }
  void runs(int64_t chunk, std::vector<Run>& out) const {
    out.clear();
    if (group > 1) {
      for (int64_t b = chunk * group; b < std::min(sequences, (chunk + 1) * group); ++b) out.push_back({b, 0, tiles});
    } else {
      const int64_t b = chunk / parts, part = chunk % parts;
      out.push_back({b, part * tiles / parts, (part + 1) * tiles / parts});
    }
  }
};

}  // namespace

namespace detail {
void normalisedRows(const Array& x, int64_t first, int64_t rows, const float* w, const float* b, float* out,
                    bool half) {
  const Kernels* vector = vectorKernelTable();
  const int64_t c = x.dim(-1);
  std::vector<float> row(vector != nullptr ? 0 : static_cast<size_t>(c));
  normaliseRows(vector, x, first, rows, c, w, b, out, half, row.data());
}
}  // namespace detail

Array layerNorm(const Array& x, const Array& weight, const Array& bias) {
  if (!x.valid() || !isFloating(x.dtype())) fail("layerNorm: float input needed");
  if (x.ndim() == 0 || x.dim(-1) == 0) fail("layerNorm: the last axis must not be empty");
  const int64_t c = x.dim(-1);
  if (weight.size() != c || bias.size() != c) fail("layerNorm: weight and bias need one value per channel");
  const Array in = x.dtype() == Dtype::float16 ? x : detail::asFloat32(x);
  const std::vector<float> w = toFloats(weight), b = toFloats(bias);
  Array out(in.shape(), in.dtype());
  const int64_t rows = in.size() / c;
  const Kernels* vector = detail::vectorKernelTable();
  const int threads = in.size() < detail::kParallelGrain || omp_in_parallel() ? 1 : threadCount();
  // Blocks of rows small enough for their float32 results to stay in cache
  // on the way to a float16 store.
  const int64_t block = std::max<int64_t>(1, 4096 / c);
  const int64_t blocks = (rows + block - 1) / block;
#pragma omp parallel num_threads(threads)
  {
    std::vector<float> row(static_cast<size_t>(c)), res(static_cast<size_t>(block * c));
#pragma omp for schedule(static)
    for (int64_t k = 0; k < blocks; ++k) {
      const int64_t r0 = k * block, len = std::min(block, rows - r0);
      normaliseRows(vector, in, r0, len, c, w.data(), b.data(), res.data(), false, row.data());
      storeRow(out, r0 * c, len * c, res.data(), vector);
    }
  }
  return out;
}

Array winogradFeedForward(const Array& xIn, const WinogradMatrices& matrices, const WinogradBlock& block) {
  if (!xIn.valid() || xIn.ndim() != 3 || !isFloating(xIn.dtype())) {
    fail("winogradFeedForward: x must be a float array [N, L, C]");
  }
  const int64_t n = xIn.dim(0), length = xIn.dim(1), c = xIn.dim(2);
  const int64_t hidden = block.b1.size() / 2;
  if (c == 0 || hidden == 0 || block.lnWeight.size() != c || block.lnBias.size() != c ||
      block.b1.size() != 2 * hidden || block.b2.size() != c || block.u1.shape() != Shape{kWindow, c, 2 * hidden} ||
      block.u2.shape() != Shape{kWindow, hidden, c}) {
    fail("winogradFeedForward: block arrays do not fit x [N, L, C]");
  }
  const Array x = xIn.dtype() == Dtype::float16 ? xIn : detail::asFloat32(xIn);
  const bool half = x.dtype() == Dtype::float16;
  Array out(x.shape(), x.dtype());
  if (out.size() == 0) return out;

  const Array lnWeight = floats(block.lnWeight, "lnWeight"), lnBias = floats(block.lnBias, "lnBias");
  const Array u1 = floats(block.u1, "u1"), u2 = floats(block.u2, "u2");
  const Array b1 = floats(block.b1, "b1"), b2 = floats(block.b2, "b2");
  const float* bt = matrices.bt.data();
  const float* at = matrices.at.data();

  const int64_t tilesPerSequence = (length + kOutputs - 1) / kOutputs;
  const Chunks chunks(n, tilesPerSequence);
  const int64_t chunkCount = chunks.count();
  // Bounds over every chunk: tiles of the first stage (the chunk's own plus
  // one on either side of a split) and window rows (6 per tile and 6 more per
  // run, for the lead-in and the lead-out).
  const int64_t maxTiles = chunks.most + 2;
  const int64_t maxRows = 6 * maxTiles + 6 * chunks.most + 12;
  // The transformed and mixed rows lie in 12 planes, one per row j of the
  // windows, each plane the chunk's tiles one after another, so every
  // product reads and writes one contiguous block. Planes are a tile longer
  // than needed: rows a power of two apart (12 rows of a tile, or one row of
  // each plane) would all fall in a few cache sets.
  const int64_t plane1 = maxTiles + 1, plane2 = chunks.most + 1;  // tiles per plane
  const int64_t perThread = kWindow * plane1 * (c + 2 * hidden) + kWindow * plane2 * (hidden + c) +
                            maxRows * (c + hidden) + 2 * c;

  const Kernels* vector = detail::vectorKernelTable();
  detail::applyThreads();
  const int threads = static_cast<int>(
      std::min<int64_t>(omp_in_parallel() ? 1 : threadCount(), chunkCount));
  Array scratch({threads, perThread}, Dtype::float32);

#pragma omp parallel num_threads(threads)
  {
    float* base = scratch.data<float>() + omp_get_thread_num() * perThread;
    float* v1 = base;                                   // [12, tiles1, C]
    float* m1 = v1 + kWindow * plane1 * c;              // [12, tiles1, 2H]
    float* v2 = m1 + kWindow * plane1 * 2 * hidden;     // [12, tiles2, H]
    float* m2 = v2 + kWindow * plane2 * hidden;         // [12, tiles2, C]
    float* rows = m2 + kWindow * plane2 * c;            // normalised input rows, C each
    float* hiddenRows = rows + maxRows * c;             // gated rows, H each
    float* xRow = hiddenRows + maxRows * hidden;
    float* outRow = xRow + c;
    std::vector<Run> runs;
    // Per run: first tile of the first stage and where its rows start.
    std::vector<int64_t> first, rowStart, tileStart;

#pragma omp for schedule(dynamic, 1)
    for (int64_t chunk = 0; chunk < chunkCount; ++chunk) {
      chunks.runs(chunk, runs);
      first.clear();
      rowStart.clear();
      tileStart.clear();
      int64_t tiles1 = 0, rowCount = 0, tiles2 = 0;
      for (const Run& r : runs) {
        const int64_t s0 = std::max<int64_t>(0, r.t0 - 1), s1 = std::min(tilesPerSequence, r.t1 + 1);
        first.push_back(s0);
        rowStart.push_back(rowCount);
        tileStart.push_back(tiles1);
        tiles1 += s1 - s0;
        rowCount += kOutputs * (s1 - s0) + kOutputs;
        tiles2 += r.t1 - r.t0;
      }

      // Stage 1: normalised windows, their transform, the 12 products and the gate.
      for (size_t ri = 0; ri < runs.size(); ++ri) {
        const Run& r = runs[ri];
        const int64_t s0 = first[ri], s1 = std::min(tilesPerSequence, r.t1 + 1);
        float* runRows = rows + rowStart[ri] * c;
        // Rows outside the sequence are the first convolution's zero padding.
        const int64_t p0 = kOutputs * s0 - kLeadIn;
        const int64_t rowsOfRun = kOutputs * (s1 - s0) + kOutputs;
        const int64_t k0 = std::clamp<int64_t>(-p0, 0, rowsOfRun);
        const int64_t k1 = std::clamp<int64_t>(length - p0, k0, rowsOfRun);
        std::fill(runRows, runRows + k0 * c, 0.0f);
        std::fill(runRows + k1 * c, runRows + rowsOfRun * c, 0.0f);
        normaliseRows(vector, x, r.b * length + p0 + k0, k1 - k0, c, lnWeight.data<float>(), lnBias.data<float>(),
                      runRows + k0 * c, half, xRow);
        for (int64_t s = s0; s < s1; ++s) {
          transform(vector, half, bt, runRows + kOutputs * (s - s0) * c, c, v1 + (tileStart[ri] + s - s0) * c,
                    plane1 * c);
        }
      }
      for (int j = 0; j < kWindow; ++j) {
        product(tiles1, 2 * hidden, c, v1 + j * plane1 * c, c, u1.data<float>() + j * c * 2 * hidden,
                m1 + j * plane1 * 2 * hidden, 2 * hidden);
        if (vector == nullptr) roundRows(half, m1 + j * plane1 * 2 * hidden, tiles1 * 2 * hidden);
      }
      for (size_t ri = 0; ri < runs.size(); ++ri) {
        const Run& r = runs[ri];
        const int64_t s0 = first[ri], s1 = std::min(tilesPerSequence, r.t1 + 1);
        float* runHidden = hiddenRows + rowStart[ri] * hidden;
        const int64_t p0 = kOutputs * s0 - kLeadIn;
        const int64_t rowsOfRun = kOutputs * (s1 - s0) + kOutputs;
        // Rows outside the sequence are the second convolution's zero padding.
        for (int64_t k = 0; k < rowsOfRun; ++k) {
          const int64_t p = p0 + k;
          if (p < 0 || p >= length) std::fill(runHidden + k * hidden, runHidden + (k + 1) * hidden, 0.0f);
        }
        for (int64_t s = s0; s < s1; ++s) {
          const int count = static_cast<int>(std::min<int64_t>(kOutputs, length - kOutputs * s));
          gate(vector, half, at, m1 + (tileStart[ri] + s - s0) * 2 * hidden, plane1 * 2 * hidden, hidden,
               b1.data<float>(), count, runHidden + (kOutputs * (s - s0) + kLeadIn) * hidden);
        }
      }

      // Stage 2: transform of the gated rows, the 12 products and the residual.
      int64_t k2 = 0;
      for (size_t ri = 0; ri < runs.size(); ++ri) {
        const Run& r = runs[ri];
        const float* runHidden = hiddenRows + rowStart[ri] * hidden;
        for (int64_t t = r.t0; t < r.t1; ++t, ++k2) {
          transform(vector, half, bt, runHidden + kOutputs * (t - first[ri]) * hidden, hidden, v2 + k2 * hidden,
                    plane2 * hidden);
        }
      }
      for (int j = 0; j < kWindow; ++j) {
        product(tiles2, c, hidden, v2 + j * plane2 * hidden, hidden, u2.data<float>() + j * hidden * c,
                m2 + j * plane2 * c, c);
        if (vector == nullptr) roundRows(half, m2 + j * plane2 * c, tiles2 * c);
      }
      k2 = 0;
      for (const Run& r : runs) {
        for (int64_t t = r.t0; t < r.t1; ++t, ++k2) {
          const int count = static_cast<int>(std::min<int64_t>(kOutputs, length - kOutputs * t));
          if (vector != nullptr) {
            const size_t bytes = static_cast<size_t>((r.b * length + kOutputs * t) * c) * sizeOf(x.dtype());
            vector->residual(at, m2 + k2 * c, plane2 * c, c, b2.data<float>(),
                        static_cast<const char*>(x.bytes()) + bytes, static_cast<char*>(out.bytes()) + bytes, count,
                        half);
            continue;
          }
          for (int i = 0; i < count; ++i) {
            const int64_t offset = (r.b * length + kOutputs * t + i) * c;
            loadRow(x, offset, c, xRow, vector);
            residualPlain(at + i * kWindow, m2 + k2 * c, plane2 * c, c, b2.data<float>(), xRow, outRow);
            storeRow(out, offset, c, outRow, vector);
          }
        }
      }
    }
  }
  return out;
}

}  // namespace nrv::voice::compute
