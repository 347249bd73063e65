// Matrix products, convolution, attention and rotary embedding.
#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/compute/internal.h"
#include "nrv_voice/compute/vector_kernels.h"
#include "nrv_voice/compute/winograd.h"

namespace nrv::voice::compute {

using detail::fail;

namespace {

// Row-major C = alpha · A · op(B) + beta · C through oneDNN.
void sgemm(bool transposeB, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
           const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  const dnnl_status_t status =
      dnnl_sgemm('N', transposeB ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  if (status != dnnl_success) fail("oneDNN sgemm failed with status " + std::to_string(status));
}

Dtype productType(const Array& a, const Array& b) {
  return a.dtype() == Dtype::float16 && b.dtype() == Dtype::float16 ? Dtype::float16 : Dtype::float32;
}

Array floatOperand(const Array& a, const char* op) {
  if (!a.valid()) fail(std::string(op) + ": empty array");
  return detail::asFloat32(a);
}

Array finish(const Array& out, Dtype dtype) { return dtype == Dtype::float32 ? out : astype(out, dtype); }

// e^(v − max) over each of `count` rows of n values in place, the rows' sums
// into totals. Attention divides its output rows by the sum instead of the
// scores: dv values per query rather than one per key.
void softmaxNumerators(float* rows, int64_t count, int64_t n, float* totals, const detail::VectorKernels* vector) {
  if (vector != nullptr) {
    vector->softmaxRows(rows, count, n, totals);
    return;
  }
  for (int64_t r = 0; r < count; ++r) {
    float* row = rows + r * n;
    float top = row[0];
    for (int64_t j = 1; j < n; ++j) top = std::max(top, row[j]);
    float total = 0.0f;
    for (int64_t j = 0; j < n; ++j) total += (row[j] = std::exp(row[j] - top));
    totals[r] = total;
  }
}

// Cosines and sines of the rotary angles θ = t · (1 / f[i]) of positions
// t = 0 ..< positions, one per frequency f[i] and position.
void rotationTables(const Array& freqs, int64_t positions, std::vector<float>& cosine, std::vector<float>& sine) {
  const std::vector<float> f = toFloats(freqs);
  const int64_t pairs = static_cast<int64_t>(f.size());
  cosine.assign(static_cast<size_t>(positions * pairs), 0.0f);
  sine.assign(cosine.size(), 0.0f);
  for (int64_t t = 0; t < positions; ++t) {
    for (int64_t i = 0; i < pairs; ++i) {
      const float theta = static_cast<float>(t) * (1.0f / f[i]);
      cosine[t * pairs + i] = std::cos(theta);
      sine[t * pairs + i] = std::sin(theta);
    }
  }
}

// One row of 2 · pairs values rotated pair by pair by one position's angles.
void rotatePairs(const float* in, const float* c, const float* s, int64_t pairs, float* out) {
  for (int64_t i = 0; i < pairs; ++i) {
    const float a = in[2 * i], b = in[2 * i + 1];
    out[2 * i] = a * c[i] - b * s[i];
    out[2 * i + 1] = a * s[i] + b * c[i];
  }
}

// Layer norm weights as float32 values, one per channel.
struct RowNorm {
  std::vector<float> weight, bias;
};

// float16 rows x [..., K] times one float32 matrix b [K, N] into a float16
// array of `shape`, plus `residual` (float16, of `shape`, or one row of N
// values added to every row) when given: each thread widens, multiplies and
// rounds blocks of rows in its own scratch, so no float32 copy of the whole
// operand or result is ever held. The product
// is rounded to float16 before the residual is added, as add(residual,
// matmul(x, b)) would round it. Given `norm`, the rows are normalised (and
// rounded to float16, as layerNorm would store them) as they are widened.
Array halfRowsTimes(const Array& x, const Array& b, const Shape& shape, const Array* residual,
                    const RowNorm* norm = nullptr) {
  const int64_t k = b.dim(-2), n = b.dim(-1), rows = x.size() / k;
  Array out(shape, Dtype::float16);
  if (out.size() == 0) return out;
  const detail::VectorKernels* vector = detail::vectorKernelTable();
  const int64_t block = std::max<int64_t>(16, (int64_t{1} << 18) / std::max(k, n));
  const int64_t blocks = (rows + block - 1) / block;
  const int threads = omp_in_parallel() ? 1 : static_cast<int>(std::min<int64_t>(threadCount(), blocks));
  const int64_t most = std::min(block, rows);
  const int64_t perThread = most * (k + n);
  Array scratch({threads, perThread}, Dtype::float32);
  auto run = [&](int64_t index, float* wideA) {
    const int64_t r0 = index * block, len = std::min(block, rows - r0);
    float* wideOut = wideA + most * k;
    if (norm != nullptr) {
      detail::normalisedRows(x, r0, len, norm->weight.data(), norm->bias.data(), wideA, true);
    } else {
      halfToFloat(x.data<uint16_t>() + r0 * k, wideA, static_cast<size_t>(len * k));
    }
    sgemm(false, len, n, k, 1.0f, wideA, k, b.data<float>(), n, 0.0f, wideOut, n);
    uint16_t* half = out.data<uint16_t>() + r0 * n;
    if (residual == nullptr) {
      floatToHalf(wideOut, half, static_cast<size_t>(len * n));
      return;
    }
    // A residual of one row (a bias) is added to every row.
    const bool row = residual->size() == n;
    const uint16_t* add = residual->data<uint16_t>() + (row ? 0 : r0 * n);
    const int64_t parts = row ? len : 1, values = row ? n : len * n;
    for (int64_t p = 0; p < parts; ++p) {
      const float* product = wideOut + p * values;
      uint16_t* o = half + p * values;
      if (vector != nullptr) {
        vector->roundAddHalf(product, add, o, values);
      } else {
        for (int64_t i = 0; i < values; ++i) {
          o[i] = floatToHalf(halfToFloat(add[i]) + halfToFloat(floatToHalf(product[i])));
        }
      }
    }
  };
  if (threads > 1) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int64_t index = 0; index < blocks; ++index) run(index, scratch.data<float>() + omp_get_thread_num() * perThread);
  } else {
    for (int64_t index = 0; index < blocks; ++index) run(index, scratch.data<float>());
  }
  return out;
}

}  // namespace

namespace detail {
int64_t& convolutionBlockFloats() {
  static int64_t floats = int64_t{1} << 24;
  return floats;
}
}  // namespace detail

Array matmul(const Array& x, const Array& y) {
  if (x.ndim() < 2 || y.ndim() < 2) fail("matmul: both operands need at least 2 axes");
  const int64_t m = x.dim(-2), k = x.dim(-1), n = y.dim(-1);
  if (y.dim(-2) != k) fail("matmul: inner lengths differ");
  const Shape batchA(x.shape().begin(), x.shape().end() - 2);
  const Shape batchB(y.shape().begin(), y.shape().end() - 2);
  const Shape batch = detail::broadcastShapes(batchA, batchB, "matmul");
  const Dtype dtype = productType(x, y);
  const Array b = floatOperand(y, "matmul");
  Shape shape = batch;
  shape.push_back(m);
  shape.push_back(n);
  if (k == 0) return finish(zeros(shape), dtype);

  int64_t count = 1;
  for (int64_t d : batch) count *= d;
  const std::vector<int64_t> stridesA = detail::broadcastStrides(batchA, batch);
  const std::vector<int64_t> stridesB = detail::broadcastStrides(batchB, batch);
  const bool sharedB = std::all_of(stridesB.begin(), stridesB.end(), [](int64_t s) { return s == 0; });
  detail::applyThreads();
  if (sharedB && batchA == batch && dtype == Dtype::float16) return halfRowsTimes(x, b, shape, nullptr);
  const Array a = floatOperand(x, "matmul");
  Array out(shape, Dtype::float32);
  if (out.size() == 0) return finish(out, dtype);
  if (sharedB && batchA == batch) {
    // One weight matrix for the whole batch: a single product over all rows.
    sgemm(false, count * m, n, k, 1.0f, a.data<float>(), k, b.data<float>(), n, 0.0f, out.data<float>(), n);
    return finish(out, dtype);
  }
  // Distinct products: the engine spreads them over the threads itself, each
  // sgemm on one thread, and splits each product only as far as needed to
  // give every thread about 8 pieces: by rows, and by columns where the rows
  // are few (the length projection's 4 products of K rows). One parallel
  // region for the whole batch keeps the threads busy where one threaded
  // sgemm after another would meet at a barrier several times per product.
  const int nb = static_cast<int>(batch.size());
  const int threads = omp_in_parallel() ? 1 : threadCount();
  const int64_t wanted = threads == 1 ? 1 : (8 * threads + count - 1) / count;
  const int64_t rowParts = std::clamp<int64_t>(wanted, 1, std::max<int64_t>(1, m / 64));
  const int64_t columnParts = std::clamp<int64_t>(wanted / rowParts, 1, std::max<int64_t>(1, n / 64));
  const int64_t pieces = rowParts * columnParts;
  auto piece = [&](int64_t job) {
    const int64_t i = job / pieces, part = job % pieces;
    const int64_t rowPart = part / columnParts, columnPart = part % columnParts;
    const int64_t r0 = m * rowPart / rowParts, r1 = m * (rowPart + 1) / rowParts;
    const int64_t c0 = n * columnPart / columnParts, c1 = n * (columnPart + 1) / columnParts;
    int64_t rest = i, offA = 0, offB = 0;
    for (int d = nb - 1; d >= 0; --d) {
      const int64_t index = rest % batch[d];
      rest /= batch[d];
      offA += index * stridesA[d];
      offB += index * stridesB[d];
    }
    sgemm(false, r1 - r0, c1 - c0, k, 1.0f, a.data<float>() + offA * m * k + r0 * k, k,
          b.data<float>() + offB * k * n + c0, n, 0.0f, out.data<float>() + i * m * n + r0 * n + c0, n);
  };
  if (threads > 1) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int64_t job = 0; job < count * pieces; ++job) piece(job);
  } else {
    for (int64_t job = 0; job < count; ++job) piece(job);
  }
  return finish(out, dtype);
}

Array matmulAdd(const Array& residual, const Array& x, const Array& y) {
  if (x.ndim() >= 2 && y.ndim() == 2 && x.dim(-1) == y.dim(0) && x.dtype() == Dtype::float16 &&
      y.dtype() == Dtype::float16 && residual.dtype() == Dtype::float16) {
    Shape shape = x.shape();
    shape.back() = y.dim(1);
    const bool rowOfN = residual.ndim() == 1 && residual.dim(0) == shape.back();
    if ((residual.shape() == shape || rowOfN) && y.dim(0) > 0) {
      detail::applyThreads();
      return halfRowsTimes(x, floatOperand(y, "matmulAdd"), shape, &residual);
    }
  }
  return add(residual, matmul(x, y));
}

Array layerNormMatmul(const Array& x, const Array& weight, const Array& bias, const Array& y) {
  if (x.ndim() >= 2 && y.ndim() == 2 && x.dim(-1) == y.dim(0) && y.dim(0) > 0 && x.dtype() == Dtype::float16 &&
      y.dtype() == Dtype::float16 && weight.size() == x.dim(-1) && bias.size() == x.dim(-1) &&
      isFloating(weight.dtype()) && isFloating(bias.dtype())) {
    Shape shape = x.shape();
    shape.back() = y.dim(1);
    const RowNorm norm{toFloats(weight), toFloats(bias)};
    detail::applyThreads();
    return halfRowsTimes(x, floatOperand(y, "layerNormMatmul"), shape, nullptr, &norm);
  }
  return matmul(layerNorm(x, weight, bias), y);
}

Array conv2d(const Array& xIn, const Array& wIn) {
  if (xIn.ndim() != 4 || wIn.ndim() != 4) fail("conv2d: input and weights need 4 axes");
  const int64_t batch = xIn.dim(0), height = xIn.dim(1), width = xIn.dim(2), channels = xIn.dim(3);
  const int64_t outputs = wIn.dim(0);
  if (wIn.dim(1) != 3 || wIn.dim(2) != 3 || wIn.dim(3) != channels) {
    fail("conv2d: weights must be [out, 3, 3, input channels]");
  }
  const Dtype dtype = productType(xIn, wIn);
  if (!xIn.valid()) fail("conv2d: empty array");
  const Array x = xIn.dtype() == Dtype::float16 ? xIn : detail::asFloat32(xIn);
  const Array w = floatOperand(wIn, "conv2d");
  if (channels == 0) return finish(zeros({batch, height, width, outputs}), dtype);
  Array out({batch, height, width, outputs}, dtype);  // every element written below
  if (out.size() == 0) return out;
  // float16 results are made in float32 a block of rows at a time and rounded
  // into `out`, so no float32 copy of the whole result is held.
  Array staging;
  auto target = [&](int64_t b, int64_t h0) {
    return dtype == Dtype::float32 ? out.data<float>() + (b * height + h0) * width * outputs : staging.data<float>();
  };
  auto store = [&](int64_t b, int64_t h0, int64_t rows) {
    if (dtype == Dtype::float16) {
      floatToHalf(staging.data<float>(), out.data<uint16_t>() + (b * height + h0) * width * outputs,
                  static_cast<size_t>(rows * width * outputs));
    }
  };
  detail::applyThreads();
  const int threads = omp_in_parallel() ? 1 : threadCount();
  const int64_t pixelsPerRow = width;
  const int64_t kChunkFloats = detail::convolutionBlockFloats();

  if (channels <= outputs) {
    // Few input channels: gather the 3x3 neighbourhoods (im2col) and make one
    // product with the weights read as [out, 9·Cin].
    const int64_t taps = 9 * channels;
    const int64_t rowsPerChunk = std::clamp<int64_t>(kChunkFloats / std::max<int64_t>(1, width * taps), 1, height);
    Array columns({rowsPerChunk * width, taps}, Dtype::float32);
    if (dtype == Dtype::float16) staging = Array({rowsPerChunk * width, outputs}, Dtype::float32);
    for (int64_t b = 0; b < batch; ++b) {
      for (int64_t h0 = 0; h0 < height; h0 += rowsPerChunk) {
        const int64_t rows = std::min(rowsPerChunk, height - h0);
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int64_t p = 0; p < rows * width; ++p) {
          const int64_t h = h0 + p / width, c = p % width;
          float* dst = columns.data<float>() + p * taps;
          for (int64_t kh = 0; kh < 3; ++kh) {
            for (int64_t kw = 0; kw < 3; ++kw) {
              float* d = dst + (kh * 3 + kw) * channels;
              const int64_t hh = h + kh - 1, ww = c + kw - 1;
              if (hh < 0 || hh >= height || ww < 0 || ww >= width) {
                std::fill(d, d + channels, 0.0f);
              } else if (x.dtype() == Dtype::float32) {
                const float* s = x.data<float>() + ((b * height + hh) * width + ww) * channels;
                for (int64_t i = 0; i < channels; ++i) d[i] = s[i];
              } else {
                detail::loadFloats(x, ((b * height + hh) * width + ww) * channels, channels, d);
              }
            }
          }
        }
        sgemm(true, rows * width, outputs, taps, 1.0f, columns.data<float>(), taps, w.data<float>(), taps, 0.0f,
              target(b, h0), outputs);
        store(b, h0, rows);
      }
    }
    return out;
  }

  // Few outputs: every input pixel's contribution to each of the 9 taps in
  // one product with the weights as [Cin, 9·out], then sum the taps per pixel.
  const Array wt = reshape(transpose(reshape(w, {outputs, 9, channels}), {2, 1, 0}), {channels, 9 * outputs});
  const int64_t tapWidth = 9 * outputs;
  const int64_t rowsPerChunk =
      std::clamp<int64_t>(kChunkFloats / std::max<int64_t>(1, width * std::max(tapWidth, channels)), 1, height);
  Array contributions({(rowsPerChunk + 2) * width, tapWidth}, Dtype::float32);
  Array widened({(rowsPerChunk + 2) * width, channels}, Dtype::float32);
  if (dtype == Dtype::float16) staging = Array({rowsPerChunk * width, outputs}, Dtype::float32);
  for (int64_t b = 0; b < batch; ++b) {
    for (int64_t h0 = 0; h0 < height; h0 += rowsPerChunk) {
      const int64_t h1 = std::min(height, h0 + rowsPerChunk);
      const int64_t r0 = std::max<int64_t>(0, h0 - 1), r1 = std::min(height, h1 + 1);
      const int64_t start = (b * height + r0) * width * channels;
      const float* input;
      if (x.dtype() == Dtype::float32) {
        input = x.data<float>() + start;
      } else {
        detail::loadFloats(x, start, (r1 - r0) * width * channels, widened.data<float>());
        input = widened.data<float>();
      }
      sgemm(false, (r1 - r0) * width, tapWidth, channels, 1.0f, input, channels, wt.data<float>(), tapWidth, 0.0f,
            contributions.data<float>(), tapWidth);
      const float* pc = contributions.data<float>();
      float* result = target(b, h0);
#pragma omp parallel for num_threads(threads) schedule(static)
      for (int64_t p = 0; p < (h1 - h0) * pixelsPerRow; ++p) {
        const int64_t h = h0 + p / width, c = p % width;
        float* dst = result + ((h - h0) * width + c) * outputs;
        std::fill(dst, dst + outputs, 0.0f);
        for (int64_t kh = 0; kh < 3; ++kh) {
          for (int64_t kw = 0; kw < 3; ++kw) {
            const int64_t hh = h + kh - 1, ww = c + kw - 1;
            if (hh < 0 || hh >= height || ww < 0 || ww >= width) continue;
            const float* src = pc + ((hh - r0) * width + ww) * tapWidth + (kh * 3 + kw) * outputs;
            for (int64_t o = 0; o < outputs; ++o) dst[o] += src[o];
          }
        }
      }
      store(b, h0, h1 - h0);
    }
  }
  return out;
}

Array scaledDotProductAttention(const Array& qIn, const Array& kIn, const Array& vIn, float scale) {
  if (qIn.ndim() != 4 || kIn.ndim() != 4 || vIn.ndim() != 4) fail("attention: q, k and v need 4 axes");
  const int64_t n = qIn.dim(0), heads = qIn.dim(1), length = qIn.dim(2), d = qIn.dim(3);
  const int64_t keys = kIn.dim(2), dv = vIn.dim(3);
  if (kIn.dim(0) != n || vIn.dim(0) != n || kIn.dim(1) != heads || vIn.dim(1) != heads || kIn.dim(3) != d ||
      vIn.dim(2) != keys) {
    fail("attention: q [N, heads, L, d], k [N, heads, S, d] and v [N, heads, S, dv] do not fit");
  }
  const Dtype dtype =
      qIn.dtype() == Dtype::float16 && kIn.dtype() == Dtype::float16 && vIn.dtype() == Dtype::float16
          ? Dtype::float16
          : Dtype::float32;
  // float16 operands stay float16: each (sequence, head) is widened into the
  // thread's scratch, so no float32 copy of q, k, v or the result is held.
  auto operand = [](const Array& a) {
    if (!a.valid()) fail("attention: empty array");
    return a.dtype() == Dtype::float16 ? a : detail::asFloat32(a);
  };
  const Array q = operand(qIn), k = operand(kIn), v = operand(vIn);
  if (keys == 0) return finish(zeros({n, heads, length, dv}), dtype);
  Array out({n, heads, length, dv}, dtype);  // every element written below
  if (out.size() == 0) return out;
  detail::applyThreads();
  const int threads = omp_in_parallel() ? 1 : static_cast<int>(std::min<int64_t>(threadCount(), n * heads));
  const int64_t perThread = length * keys + length * d + keys * d + keys * dv + length * dv + length;
  Array scratch({threads, perThread}, Dtype::float32);
  const detail::VectorKernels* vector = detail::vectorKernelTable();
  // A pointer to `count` float32 values of `a` at `offset`, widened into `into` when stored as float16.
  auto floats = [](const Array& a, int64_t offset, int64_t count, float* into) -> const float* {
    if (a.dtype() == Dtype::float32) return a.data<float>() + offset;
    halfToFloat(a.data<uint16_t>() + offset, into, static_cast<size_t>(count));
    return into;
  };
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int64_t bh = 0; bh < n * heads; ++bh) {
    float* scores = scratch.data<float>() + omp_get_thread_num() * perThread;
    float* qs = scores + length * keys;
    float* ks = qs + length * d;
    float* vs = ks + keys * d;
    float* os = vs + keys * dv;
    float* totals = os + length * dv;
    const float* qp = floats(q, bh * length * d, length * d, qs);
    const float* kp = floats(k, bh * keys * d, keys * d, ks);
    const float* vp = floats(v, bh * keys * dv, keys * dv, vs);
    float* result = dtype == Dtype::float32 ? out.data<float>() + bh * length * dv : os;
    sgemm(true, length, keys, d, scale, qp, d, kp, d, 0.0f, scores, keys);
    softmaxNumerators(scores, length, keys, totals, vector);
    sgemm(false, length, dv, keys, 1.0f, scores, keys, vp, dv, 0.0f, result, dv);
    for (int64_t r = 0; r < length; ++r) {
      const float inverse = 1.0f / totals[r];
      for (int64_t j = 0; j < dv; ++j) result[r * dv + j] *= inverse;
    }
    if (dtype == Dtype::float16) {
      floatToHalf(os, out.data<uint16_t>() + bh * length * dv, static_cast<size_t>(length * dv));
    }
  }
  return out;
}

Array packedSelfAttention(const Array& qkvIn, int heads, float scale, const Array* freqs) {
  if (!qkvIn.valid() || !isFloating(qkvIn.dtype())) fail("packedSelfAttention: float input needed");
  if (qkvIn.ndim() != 3 || heads <= 0 || qkvIn.dim(2) % (3 * heads) != 0) {
    fail("packedSelfAttention: qkv must be [N, L, 3 · heads · d]");
  }
  const int64_t n = qkvIn.dim(0), length = qkvIn.dim(1), width = qkvIn.dim(2) / 3, d = width / heads;
  if (freqs != nullptr && (d % 2 != 0 || freqs->size() != d / 2)) {
    fail("packedSelfAttention: one frequency per pair of a head's values needed");
  }
  const Array qkv = qkvIn.dtype() == Dtype::float16 ? qkvIn : detail::asFloat32(qkvIn);
  const bool half = qkv.dtype() == Dtype::float16;
  Array out({n, length, width}, qkv.dtype());  // every element written below
  if (out.size() == 0) return out;
  std::vector<float> cosine, sine;
  if (freqs != nullptr) rotationTables(*freqs, length, cosine, sine);
  const detail::VectorKernels* vector = detail::vectorKernelTable();
  // The vector kernels rotate a whole row's queries (or keys), every head at
  // once, by tables of [length, width]: c, c and −s, s per pair.
  const bool rotateRows = vector != nullptr && freqs != nullptr;
  std::vector<float> rowCosine, rowSine;
  if (rotateRows) {
    rowCosine.resize(static_cast<size_t>(length * width));
    rowSine.resize(rowCosine.size());
    for (int64_t t = 0; t < length; ++t) {
      for (int64_t j = 0; j < width; j += 2) {
        const int64_t i = t * (d / 2) + (j % d) / 2;
        rowCosine[t * width + j] = rowCosine[t * width + j + 1] = cosine[i];
        rowSine[t * width + j] = -sine[i];
        rowSine[t * width + j + 1] = sine[i];
      }
    }
  }
  detail::applyThreads();
  // One sequence per job, all its heads: its packed rows are widened once
  // (queries and keys rotated in place) and every product reads its head's
  // columns where they lie; the heads' outputs land side by side, so the
  // sequence's result leaves in one store.
  const int threads = omp_in_parallel() ? 1 : static_cast<int>(std::min<int64_t>(threadCount(), n));
  const int64_t perThread = length * length + 3 * length * width + length * width + length;
  Array scratch({threads, perThread}, Dtype::float32);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int64_t b = 0; b < n; ++b) {
    float* scores = scratch.data<float>() + omp_get_thread_num() * perThread;
    float* rows = scores + length * length;  // [length, 3 · width]: the sequence's packed rows, widened
    float* os = rows + 3 * length * width;   // [length, width]: the heads side by side
    float* totals = os + length * width;
    const int64_t from = b * length * 3 * width;
    if (!half) {
      std::memcpy(rows, qkv.data<float>() + from, static_cast<size_t>(3 * length * width) * 4);
    } else if (vector != nullptr) {
      vector->halfToFloat(qkv.data<uint16_t>() + from, rows, 3 * length * width);
    } else {
      for (int64_t j = 0; j < 3 * length * width; ++j) rows[j] = halfToFloat(qkv.data<uint16_t>()[from + j]);
    }
    for (int64_t t = 0; freqs != nullptr && t < length; ++t) {
      float* row = rows + t * 3 * width;
      // Rotated queries and keys are rounded to the stored type, as rope()
      // would store them. Both rotations read each pair before writing it.
      if (rotateRows) {
        vector->rotatePairs(row, rowCosine.data() + t * width, rowSine.data() + t * width, width, row, half);
        vector->rotatePairs(row + width, rowCosine.data() + t * width, rowSine.data() + t * width, width,
                            row + width, half);
        continue;
      }
      for (int64_t h = 0; h < 2 * heads; ++h) {
        float* head = row + h * d;
        rotatePairs(head, cosine.data() + t * (d / 2), sine.data() + t * (d / 2), d / 2, head);
        if (!half) continue;
        if (vector != nullptr) {
          vector->roundHalf(head, d);
        } else {
          for (int64_t j = 0; j < d; ++j) head[j] = halfToFloat(floatToHalf(head[j]));
        }
      }
    }
    for (int64_t h = 0; h < heads; ++h) {
      sgemm(true, length, length, d, scale, rows + h * d, 3 * width, rows + width + h * d, 3 * width, 0.0f, scores,
            length);
      softmaxNumerators(scores, length, length, totals, vector);
      sgemm(false, length, d, length, 1.0f, scores, length, rows + 2 * width + h * d, 3 * width, 0.0f, os + h * d,
            width);
      for (int64_t r = 0; r < length; ++r) {
        const float inverse = 1.0f / totals[r];
        for (int64_t j = 0; j < d; ++j) os[r * width + h * d + j] *= inverse;
      }
    }
    const int64_t at = b * length * width;
    if (!half) {
      std::memcpy(out.data<float>() + at, os, static_cast<size_t>(length * width) * 4);
    } else if (vector != nullptr) {
      vector->floatToHalf(os, out.data<uint16_t>() + at, length * width);
    } else {
      for (int64_t j = 0; j < length * width; ++j) out.data<uint16_t>()[at + j] = floatToHalf(os[j]);
    }
  }
  return out;
}

Array projectedAttention(const Array& qIn, int64_t qColumn, const Array& kvIn, int64_t kvColumn, const Array& eIn,
                         int64_t width, int heads, float scale) {
  auto operand = [](const Array& a) {
    if (!a.valid() || !isFloating(a.dtype())) fail("projectedAttention: float arrays needed");
    return a.dtype() == Dtype::float16 ? a : detail::asFloat32(a);
  };
  if (qIn.ndim() != 3 || kvIn.ndim() != 3 || eIn.ndim() != 2 || heads <= 0 || kvIn.dim(0) != qIn.dim(0)) {
    fail("projectedAttention: q [N, L, ·], kv [N, S, ·] and e [K, ≥ S] needed");
  }
  const int64_t n = qIn.dim(0), length = qIn.dim(1), keys = kvIn.dim(1), rows = eIn.dim(0);
  const int64_t qStride = qIn.dim(2), kvStride = kvIn.dim(2);
  if (eIn.dim(1) < keys) fail("projectedAttention: e needs a column per key position");
  if (width <= 0 || width % heads != 0 || qColumn < 0 || kvColumn < 0 || qColumn + width > qStride ||
      kvColumn + 2 * width > kvStride) {
    fail("projectedAttention: q or kv does not hold the heads' columns");
  }
  const int64_t d = width / heads;
  const Array q = operand(qIn), kv = operand(kvIn), e = detail::asFloat32(operand(eIn));
  // Keys and values after the projection are held in the product's type, and
  // the attention's result in float16 only when all three operands are.
  const bool projectedHalf = kv.dtype() == Dtype::float16 && eIn.dtype() == Dtype::float16;
  const bool half = projectedHalf && q.dtype() == Dtype::float16;
  const int64_t D = width;
  Array out({n, length, D}, half ? Dtype::float16 : Dtype::float32);
  if (out.size() == 0) return out;
  if (rows == 0) return zeros({n, length, D}, out.dtype());
  const detail::VectorKernels* vector = detail::vectorKernelTable();
  // `count` whole rows of `stride` values from row `first` on, widened to
  // float32 in one stretch; the products read their columns in place.
  auto widen = [&](const Array& a, int64_t first, int64_t count, int64_t stride, float* to) {
    detail::loadRow(a, first * stride, count * stride, to, vector);
  };
  // Self-attention's queries, keys and values are one array: widened once.
  const bool packed = q.bytes() == kv.bytes() && qStride == kvStride && length == keys;
  detail::applyThreads();
  const int threads = omp_in_parallel() ? 1 : static_cast<int>(std::min<int64_t>(threadCount(), n));
  const int64_t perThread =
      length * qStride + (packed ? 0 : keys * kvStride) + rows * 2 * D + length * rows + length * D + length;
  Array scratch({threads, perThread}, Dtype::float32);
  // One sequence per job, all its heads: its keys and values are projected
  // in one product (both halves side by side), and the heads' outputs land
  // side by side, so the result leaves in one store with no join.
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int64_t b = 0; b < n; ++b) {
    float* qRows = scratch.data<float>() + omp_get_thread_num() * perThread;  // [L, q's stride]
    float* kvRows = packed ? qRows : qRows + length * qStride;                 // [S, kv's stride]
    float* projected = kvRows + (packed ? length * qStride : keys * kvStride);  // [K, 2D]
    float* scores = projected + rows * 2 * D;                                   // [L, K]
    float* os = scores + length * rows;                                         // [L, D]
    float* totals = os + length * D;
    const float* qs = qRows + qColumn;
    widen(q, b * length, length, qStride, qRows);
    if (keys > 0) {
      if (!packed) widen(kv, b * keys, keys, kvStride, kvRows);
      sgemm(false, rows, 2 * D, keys, 1.0f, e.data<float>(), e.dim(1), kvRows + kvColumn, kvStride, 0.0f, projected,
            2 * D);
    } else {
      std::fill(projected, projected + rows * 2 * D, 0.0f);
    }
    if (projectedHalf) {
      if (vector != nullptr) {
        vector->roundHalf(projected, rows * 2 * D);
      } else {
        for (int64_t j = 0; j < rows * 2 * D; ++j) projected[j] = halfToFloat(floatToHalf(projected[j]));
      }
    }
    float* result = half ? os : out.data<float>() + b * length * D;
    for (int64_t h = 0; h < heads; ++h) {
      sgemm(true, length, rows, d, scale, qs + h * d, qStride, projected + h * d, 2 * D, 0.0f, scores, rows);
      softmaxNumerators(scores, length, rows, totals, vector);
      sgemm(false, length, d, rows, 1.0f, scores, rows, projected + D + h * d, 2 * D, 0.0f, result + h * d, D);
      for (int64_t r = 0; r < length; ++r) {
        const float inverse = 1.0f / totals[r];
        for (int64_t j = 0; j < d; ++j) result[r * D + h * d + j] *= inverse;
      }
    }
    if (!half) continue;
    if (vector != nullptr) {
      vector->floatToHalf(os, out.data<uint16_t>() + b * length * D, length * D);
    } else {
      for (int64_t j = 0; j < length * D; ++j) out.data<uint16_t>()[b * length * D + j] = floatToHalf(os[j]);
    }
  }
  return out;
}

Array rope(const Array& xIn, const Array& freqs) {
  if (xIn.ndim() < 2) fail("rope: the input needs at least 2 axes");
  const int64_t positions = xIn.dim(-2), d = xIn.dim(-1), pairs = d / 2;
  if (d % 2 != 0) fail("rope: the last axis must be even");
  if (freqs.size() != pairs) fail("rope: one frequency per pair of the last axis needed");
  std::vector<float> cosine, sine;
  rotationTables(freqs, positions, cosine, sine);
  if (!isFloating(xIn.dtype())) fail("rope: float input needed");
  const Array x = xIn.dtype() == Dtype::float16 ? xIn : detail::asFloat32(xIn);
  Array out(x.shape(), x.dtype());
  const int64_t rows = x.size() / std::max<int64_t>(1, d);
  const int threads = x.size() < detail::kParallelGrain || omp_in_parallel() ? 1 : threadCount();
#pragma omp parallel num_threads(threads)
  {
    std::vector<float> in(static_cast<size_t>(d)), res(static_cast<size_t>(d));
#pragma omp for schedule(static)
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t t = r % positions;
      detail::loadFloats(x, r * d, d, in.data());
      rotatePairs(in.data(), cosine.data() + t * pairs, sine.data() + t * pairs, pairs, res.data());
      if (x.dtype() == Dtype::float32) {
        std::memcpy(out.data<float>() + r * d, res.data(), static_cast<size_t>(d) * 4);
      } else {
        floatToHalf(res.data(), out.data<uint16_t>() + r * d, static_cast<size_t>(d));
      }
    }
  }
  return out;
}

}  // namespace nrv::voice::compute
