// The engine's own vector kernels, one table per instruction set, all made
// from one source (vector_kernels.inc) compiled once per set.
//
// Every kernel gives the same bits at every level: lane-wise steps are the
// same operations in the same order whatever the vector width, and sums
// across lanes are always taken over 8 lanes in the same order, so a wider
// level changes speed only. The plain loops in the callers are the reference
// the tests hold each table to.
#pragma once

#include <cstdint>

namespace nrv::voice::compute::detail {

// Instruction sets the kernels are built for, lowest first.
enum class VectorLevel : uint8_t {
  plain,   // no vector kernels: the callers' plain loops
  avx2,    // AVX2, FMA, F16C
  avx512,  // AVX-512 F, BW, DQ, VL with FMA and F16C
};

struct VectorKernels {
  // Each value rounded to float16 and back.
  void (*roundHalf)(float* v, int64_t n);
  void (*halfToFloat)(const uint16_t* src, float* dst, int64_t n);
  void (*floatToHalf)(const float* src, uint16_t* dst, int64_t n);
  // out = residual + product, the product rounded to float16 first, the sum
  // taken in float32 and rounded to float16: add(residual, product) of a
  // float16 product, in one pass.
  void (*roundAddHalf)(const float* product, const uint16_t* residual, uint16_t* out, int64_t n);

  // Layer norm of `rows` rows of c values each (epsilon 1e-5) with weight w
  // and bias b, rounded to float16 when `half` is set. x holds the rows c
  // apart, float16 when `xHalf` is set, else float32; out is float32.
  void (*normaliseRows)(const void* x, bool xHalf, int64_t rows, int64_t c, const float* w, const float* b,
                        float* out, bool half);

  // Winograd input transform of one tile's 12 rows (width apart):
  // v[j · plane + ch] = Σ_l bt[j·12 + l] · rows[l · width + ch], rounded to
  // float16 when `half` is set.
  void (*transform)(const float* bt, const float* rows, int64_t width, float* v, int64_t plane, bool half);

  // Output transform, biases and SiLU gate of one tile: m holds the 12 mixed
  // rows (plane apart) of 2·hidden values, rounded to float16 as they are
  // loaded when `half` is set; `count` outputs go to y (rows of hidden).
  void (*gate)(const float* at, const float* m, int64_t plane, int64_t hidden, const float* bias, int count,
               float* y, bool half);

  // Output transform, bias and half residual of one tile's `count` outputs:
  // out = x + 0.5 · (bias + Σ_p at[p] · m[p · plane]), x and out rows of
  // `width` values, float16 when `half` is set, float32 otherwise.
  void (*residual)(const float* at, const float* m, int64_t plane, int64_t width, const float* bias, const void* x,
                   void* out, int count, bool half);

  // A row of n values (n even) rotated pair by pair, rounded to float16 when
  // `half` is set: out[2i] = a·c − b·s, out[2i+1] = a·s + b·c for the pair
  // (a, b) = in[2i], in[2i+1], with cs holding c twice per pair and sn
  // holding −s, s.
  void (*rotatePairs)(const float* in, const float* cs, const float* sn, int64_t n, float* out, bool half);

  // e^(v − max of the row) over `count` rows of n values in place, each
  // row's sum into totals.
  void (*softmaxRows)(float* rows, int64_t count, int64_t n, float* totals);
};

// The highest level this CPU runs.
VectorLevel cpuVectorLevel();
// The level the engine uses now: the CPU's, unless a test lowered it.
VectorLevel vectorLevel();
// Sets the level, capped at the CPU's. Tests step through every level.
void setVectorLevel(VectorLevel level);
// The kernels of the level in use; null at VectorLevel::plain.
const VectorKernels* vectorKernelTable();

}  // namespace nrv::voice::compute::detail
