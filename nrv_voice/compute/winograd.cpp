// Layer norm and the Winograd feed-forward block.
#include "nrv_voice/compute/winograd.h"

#include <immintrin.h>
#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "nrv_voice/compute/internal.h"

namespace nrv::voice::compute {
using detail::fail;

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

__attribute__((target("avx2,fma,f16c"))) inline __m256 roundHalf8(__m256 v) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

__attribute__((target("avx2,fma,f16c"))) void roundHalfAvx(float* v, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(v + i, roundHalf8(_mm256_loadu_ps(v + i)));
  for (; i < n; ++i) v[i] = roundHalf(v[i]);
}

void roundRows(bool half, bool vector, float* v, int64_t n) {
  if (!half) return;
  if (vector) {
    roundHalfAvx(v, n);
  } else {
    for (int64_t i = 0; i < n; ++i) v[i] = roundHalf(v[i]);
  }
}

__attribute__((target("avx2,fma,f16c"))) void halfToFloatAvx(const uint16_t* src, float* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  }
  for (; i < n; ++i) dst[i] = halfToFloat(src[i]);
}

__attribute__((target("avx2,fma,f16c"))) void floatToHalfAvx(const float* src, uint16_t* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) dst[i] = floatToHalf(src[i]);
}

// n elements of a float32 or float16 array from `offset`, as float32. Runs
// inside parallel regions, so it converts on the calling thread.
void loadRow(const Array& a, int64_t offset, int64_t n, float* out, bool vector) {
  if (a.dtype() == Dtype::float32) {
    std::memcpy(out, a.data<float>() + offset, static_cast<size_t>(n) * 4);
  } else if (vector) {
    halfToFloatAvx(a.data<uint16_t>() + offset, out, n);
  } else {
    for (int64_t i = 0; i < n; ++i) out[i] = halfToFloat(a.data<uint16_t>()[offset + i]);
  }
}

void storeRow(Array& a, int64_t offset, int64_t n, const float* in, bool vector) {
  if (a.dtype() == Dtype::float32) {
    std::memcpy(a.data<float>() + offset, in, static_cast<size_t>(n) * 4);
  } else if (vector) {
    floatToHalfAvx(in, a.data<uint16_t>() + offset, n);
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

__attribute__((target("avx2,fma,f16c"))) float sum8(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

__attribute__((target("avx2,fma,f16c"))) void normaliseRowAvx(const float* v, int64_t c, const float* w,
                                                              const float* b, float* out) {
  const int64_t whole = c / 8 * 8;
  __m256 acc = _mm256_setzero_ps();
  for (int64_t i = 0; i < whole; i += 8) acc = _mm256_add_ps(acc, _mm256_loadu_ps(v + i));
  float total = sum8(acc);
  for (int64_t i = whole; i < c; ++i) total += v[i];
  const float mu = total / static_cast<float>(c);
  const __m256 mu8 = _mm256_set1_ps(mu);
  acc = _mm256_setzero_ps();
  for (int64_t i = 0; i < whole; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(v + i), mu8);
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  float squares = sum8(acc);
  for (int64_t i = whole; i < c; ++i) squares += (v[i] - mu) * (v[i] - mu);
  const float rs = 1.0f / std::sqrt(squares / static_cast<float>(c) + kEpsilon);
  const __m256 rs8 = _mm256_set1_ps(rs);
  for (int64_t i = 0; i < whole; i += 8) {
    const __m256 t = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(v + i), mu8), rs8);
    _mm256_storeu_ps(out + i, _mm256_fmadd_ps(t, _mm256_loadu_ps(w + i), _mm256_loadu_ps(b + i)));
  }
  for (int64_t i = whole; i < c; ++i) out[i] = (v[i] - mu) * rs * w[i] + b[i];
}

void normaliseRow(bool vector, const float* v, int64_t c, const float* w, const float* b, float* out) {
  if (vector) {
    normaliseRowAvx(v, c, w, b, out);
  } else {
    normaliseRowPlain(v, c, w, b, out);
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

__attribute__((target("avx2,fma,f16c"))) void transformAvx(const float* bt, const float* rows, int64_t width,
                                                           float* v, int64_t plane, bool half) {
  const int64_t whole = width / 8 * 8;
  for (int64_t ch = 0; ch < whole; ch += 8) {
    __m256 d[kWindow];
#pragma GCC unroll 12
    for (int l = 0; l < kWindow; ++l) d[l] = _mm256_loadu_ps(rows + l * width + ch);
#pragma GCC unroll 12
    for (int j = 0; j < kWindow; ++j) {
      const float* row = bt + j * kWindow;
      __m256 acc = _mm256_mul_ps(_mm256_set1_ps(row[0]), d[0]);
#pragma GCC unroll 11
      for (int l = 1; l < kWindow; ++l) acc = _mm256_fmadd_ps(_mm256_set1_ps(row[l]), d[l], acc);
      _mm256_storeu_ps(v + j * plane + ch, half ? roundHalf8(acc) : acc);
    }
  }
  for (int64_t ch = whole; ch < width; ++ch) {
    for (int j = 0; j < kWindow; ++j) {
      float acc = 0.0f;
      for (int l = 0; l < kWindow; ++l) acc += bt[j * kWindow + l] * rows[l * width + ch];
      v[j * plane + ch] = half ? roundHalf(acc) : acc;
    }
  }
}

void transform(bool vector, bool half, const float* bt, const float* rows, int64_t width, float* v,
               int64_t plane) {
  if (vector) {
    transformAvx(bt, rows, width, v, plane, half);
    return;
  }
  transformPlain(bt, rows, width, v, plane);
  if (half) {
    for (int j = 0; j < kWindow; ++j) roundRows(true, false, v + j * plane, width);
  }
}

float silu(float g) { return g / (1.0f + std::exp(-g)); }

// e^x for the gate, to about 2 float32 ulp: x = n·ln 2 + r, a degree-5
// polynomial for e^r, times 2^n. x is clamped to ±87 so 2^n stays a normal
// float; a NaN stays NaN through the gate's g / (1 + e^−g).
__attribute__((target("avx2,fma,f16c"))) inline __m256 exp8(__m256 x) {
  x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(87.0f)), _mm256_set1_ps(-87.0f));
  const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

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

__attribute__((target("avx2,fma,f16c"))) void gateAvx(const float* at, const float* m, int64_t plane,
                                                      int64_t hidden, const float* bias, int count, float* y,
                                                      bool half) {
  const int64_t whole = hidden / 8 * 8;
  const __m256 one = _mm256_set1_ps(1.0f);
  // All six outputs are summed side by side, twelve independent chains of
  // fused multiply-adds, each mixed row loaded once; outputs past the end of
  // the sequence are computed and dropped.
  for (int64_t ch = 0; ch < whole; ch += 8) {
    __m256 g[kOutputs], v[kOutputs];
    const __m256 bg = _mm256_loadu_ps(bias + ch), bv = _mm256_loadu_ps(bias + hidden + ch);
#pragma GCC unroll 6
    for (int i = 0; i < kOutputs; ++i) {
      g[i] = bg;
      v[i] = bv;
    }
#pragma GCC unroll 12
    for (int p = 0; p < kWindow; ++p) {
      __m256 mg = _mm256_loadu_ps(m + p * plane + ch);
      __m256 mv = _mm256_loadu_ps(m + p * plane + hidden + ch);
      if (half) {
        mg = roundHalf8(mg);
        mv = roundHalf8(mv);
      }
#pragma GCC unroll 6
      for (int i = 0; i < kOutputs; ++i) {
        const __m256 a = _mm256_set1_ps(at[i * kWindow + p]);
        g[i] = _mm256_fmadd_ps(a, mg, g[i]);
        v[i] = _mm256_fmadd_ps(a, mv, v[i]);
      }
    }
    for (int i = 0; i < count; ++i) {
      const __m256 s = _mm256_div_ps(g[i], _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), g[i]))));
      const __m256 out = _mm256_mul_ps(s, v[i]);
      _mm256_storeu_ps(y + i * hidden + ch, half ? roundHalf8(out) : out);
    }
  }
  for (int i = 0; i < count; ++i) {
    for (int64_t ch = whole; ch < hidden; ++ch) {
      float g = bias[ch], v = bias[hidden + ch];
      for (int p = 0; p < kWindow; ++p) {
        const float mg = m[p * plane + ch], mv = m[p * plane + hidden + ch];
        g += at[i * kWindow + p] * (half ? roundHalf(mg) : mg);
        v += at[i * kWindow + p] * (half ? roundHalf(mv) : mv);
      }
      const float out = silu(g) * v;
      y[i * hidden + ch] = half ? roundHalf(out) : out;
    }
  }
}

void gate(bool vector, bool half, const float* at, const float* m, int64_t plane, int64_t hidden,
          const float* bias, int count, float* y) {
  if (vector) {
    gateAvx(at, m, plane, hidden, bias, count, y, half);
    return;
  }
  gatePlain(at, m, plane, hidden, bias, count, y);
  roundRows(half, false, y, count * hidden);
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

// The same for the `count` output rows of one tile (rows of `width` in x and
// out, float16 when `half` is true, float32 otherwise). The tile's 12 mixed
// rows are loaded once for all its outputs, rounded to float16 as they are
// loaded when `half` is true; the six outputs are summed side by side.
__attribute__((target("avx2,fma,f16c"))) void residualAvx(const float* at, const float* m, int64_t plane,
                                                          int64_t width, const float* bias, const void* x,
                                                          void* out, int count, bool half) {
  const int64_t whole = width / 8 * 8;
  const __m256 halfWeight = _mm256_set1_ps(0.5f);
  const auto* xh = static_cast<const uint16_t*>(x);
  const auto* xf = static_cast<const float*>(x);
  auto* oh = static_cast<uint16_t*>(out);
  auto* of = static_cast<float*>(out);
  for (int64_t ch = 0; ch < whole; ch += 8) {
    __m256 acc[kOutputs];
    const __m256 bc = _mm256_loadu_ps(bias + ch);
#pragma GCC unroll 6
    for (int i = 0; i < kOutputs; ++i) acc[i] = bc;
#pragma GCC unroll 12
    for (int p = 0; p < kWindow; ++p) {
      __m256 mp = _mm256_loadu_ps(m + p * plane + ch);
      if (half) mp = roundHalf8(mp);
#pragma GCC unroll 6
      for (int i = 0; i < kOutputs; ++i) acc[i] = _mm256_fmadd_ps(_mm256_set1_ps(at[i * kWindow + p]), mp, acc[i]);
    }
    for (int i = 0; i < count; ++i) {
      const int64_t o = i * width + ch;
      if (half) {
        const __m256 xv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(xh + o)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(oh + o),
                         _mm256_cvtps_ph(_mm256_fmadd_ps(halfWeight, acc[i], xv), _MM_FROUND_TO_NEAREST_INT));
      } else {
        _mm256_storeu_ps(of + o, _mm256_fmadd_ps(halfWeight, acc[i], _mm256_loadu_ps(xf + o)));
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    for (int64_t ch = whole; ch < width; ++ch) {
      float acc = bias[ch];
      for (int p = 0; p < kWindow; ++p) {
        const float mp = m[p * plane + ch];
        acc += at[i * kWindow + p] * (half ? roundHalf(mp) : mp);
      }
      const int64_t o = i * width + ch;
      if (half) {
        oh[o] = floatToHalf(halfToFloat(xh[o]) + 0.5f * acc);
      } else {
        of[o] = xf[o] + 0.5f * acc;
      }
    }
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
// parts of at most kChunkTiles tiles; short ones are grouped whole, so a chunk
// never needs a neighbour's tile unless it splits a sequence.
struct Chunks {
  int64_t sequences, tiles;  // N and tiles per sequence
  int64_t parts = 1;         // chunks per sequence (long sequences)
  int64_t group = 1;         // sequences per chunk (short sequences)

  Chunks(int64_t n, int64_t tilesPerSequence) : sequences(n), tiles(tilesPerSequence) {
    if (tiles >= kChunkTiles) {
      parts = (tiles + kChunkTiles - 1) / kChunkTiles;
    } else {
      group = std::max<int64_t>(1, kChunkTiles / tiles);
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

Array layerNorm(const Array& x, const Array& weight, const Array& bias) {
  if (!x.valid() || !isFloating(x.dtype())) fail("layerNorm: float input needed");
  if (x.ndim() == 0 || x.dim(-1) == 0) fail("layerNorm: the last axis must not be empty");
  const int64_t c = x.dim(-1);
  if (weight.size() != c || bias.size() != c) fail("layerNorm: weight and bias need one value per channel");
  const Array in = x.dtype() == Dtype::float16 ? x : detail::asFloat32(x);
  const std::vector<float> w = toFloats(weight), b = toFloats(bias);
  Array out(in.shape(), in.dtype());
  const int64_t rows = in.size() / c;
  const bool vector = detail::vectorKernels();
  const int threads = in.size() < detail::kParallelGrain || omp_in_parallel() ? 1 : threadCount();
#pragma omp parallel num_threads(threads)
  {
    std::vector<float> row(static_cast<size_t>(c)), res(static_cast<size_t>(c));
#pragma omp for schedule(static)
    for (int64_t r = 0; r < rows; ++r) {
      loadRow(in, r * c, c, row.data(), vector);
      normaliseRow(vector, row.data(), c, w.data(), b.data(), res.data());
      storeRow(out, r * c, c, res.data(), vector);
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
  const int64_t maxTiles = kChunkTiles + 2;
  const int64_t maxRows = 6 * maxTiles + 6 * kChunkTiles + 12;
  const int64_t perThread = kWindow * maxTiles * (c + 2 * hidden) + kWindow * kChunkTiles * (hidden + c) +
                            maxRows * (c + hidden) + 2 * c;

  const bool vector = detail::vectorKernels();
  detail::applyThreads();
  const int threads = static_cast<int>(
      std::min<int64_t>(omp_in_parallel() ? 1 : threadCount(), chunkCount));
  Array scratch({threads, perThread}, Dtype::float32);

#pragma omp parallel num_threads(threads)
  {
    float* base = scratch.data<float>() + omp_get_thread_num() * perThread;
    float* v1 = base;                                   // [tiles1, 12, C]: row j of every window
    float* m1 = v1 + kWindow * maxTiles * c;            // [tiles1, 12, 2H]
    float* v2 = m1 + kWindow * maxTiles * 2 * hidden;   // [tiles2, 12, H]
    float* m2 = v2 + kWindow * kChunkTiles * hidden;    // [tiles2, 12, C]
    float* rows = m2 + kWindow * kChunkTiles * c;       // normalised input rows, C each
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
        const int64_t p0 = kOutputs * s0 - kLeadIn;
        for (int64_t k = 0; k < kOutputs * (s1 - s0) + kOutputs; ++k) {
          const int64_t p = p0 + k;
          float* dst = runRows + k * c;
          if (p < 0 || p >= length) {
            std::fill(dst, dst + c, 0.0f);
            continue;
          }
          const float* source = xRow;
          if (half) {
            loadRow(x, (r.b * length + p) * c, c, xRow, vector);
          } else {
            source = x.data<float>() + (r.b * length + p) * c;
          }
          normaliseRow(vector, source, c, lnWeight.data<float>(), lnBias.data<float>(), dst);
          roundRows(half, vector, dst, c);
        }
        for (int64_t s = s0; s < s1; ++s) {
          transform(vector, half, bt, runRows + kOutputs * (s - s0) * c, c,
                    v1 + (tileStart[ri] + s - s0) * kWindow * c, c);
        }
      }
      for (int j = 0; j < kWindow; ++j) {
        product(tiles1, 2 * hidden, c, v1 + j * c, kWindow * c, u1.data<float>() + j * c * 2 * hidden,
                m1 + j * 2 * hidden, kWindow * 2 * hidden);
      }
      if (!vector) roundRows(half, false, m1, tiles1 * kWindow * 2 * hidden);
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
          gate(vector, half, at, m1 + (tileStart[ri] + s - s0) * kWindow * 2 * hidden, 2 * hidden, hidden,
               b1.data<float>(), count, runHidden + (kOutputs * (s - s0) + kLeadIn) * hidden);
        }
      }

      // Stage 2: transform of the gated rows, the 12 products and the residual.
      int64_t k2 = 0;
      for (size_t ri = 0; ri < runs.size(); ++ri) {
        const Run& r = runs[ri];
        const float* runHidden = hiddenRows + rowStart[ri] * hidden;
        for (int64_t t = r.t0; t < r.t1; ++t, ++k2) {
          transform(vector, half, bt, runHidden + kOutputs * (t - first[ri]) * hidden, hidden,
                    v2 + k2 * kWindow * hidden, hidden);
        }
      }
      for (int j = 0; j < kWindow; ++j) {
        product(tiles2, c, hidden, v2 + j * hidden, kWindow * hidden, u2.data<float>() + j * hidden * c,
                m2 + j * c, kWindow * c);
      }
      if (!vector) roundRows(half, false, m2, tiles2 * kWindow * c);
      k2 = 0;
      for (const Run& r : runs) {
        for (int64_t t = r.t0; t < r.t1; ++t, ++k2) {
          const int count = static_cast<int>(std::min<int64_t>(kOutputs, length - kOutputs * t));
          if (vector) {
            const size_t bytes = static_cast<size_t>((r.b * length + kOutputs * t) * c) * sizeOf(x.dtype());
            residualAvx(at, m2 + k2 * kWindow * c, c, c, b2.data<float>(),
                        static_cast<const char*>(x.bytes()) + bytes, static_cast<char*>(out.bytes()) + bytes, count,
                        half);
            continue;
          }
          for (int i = 0; i < count; ++i) {
            const int64_t offset = (r.b * length + kOutputs * t + i) * c;
            loadRow(x, offset, c, xRow, vector);
            residualPlain(at + i * kWindow, m2 + k2 * kWindow * c, c, c, b2.data<float>(), xRow, outRow);
            storeRow(out, offset, c, outRow, vector);
          }
        }
      }
    }
  }
  return out;
}

}  // namespace nrv::voice::compute
