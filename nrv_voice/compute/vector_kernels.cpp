// The vector kernel tables: vector_kernels.inc compiled once per instruction
// set, each time inside a region whose functions carry that set's target, and
// the choice among them at run time.
#include "nrv_voice/compute/vector_kernels.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/compute/internal.h"

// GCC 12 takes the undefined first operand that its AVX-512 intrinsics pass
// to the masked instructions for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace nrv::voice::compute::detail {

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif
namespace avx2 {
#define NRV_LANES 8
#include "nrv_voice/compute/vector_kernels.inc"
#undef NRV_LANES
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c")
#endif
namespace avx512 {
#define NRV_LANES 16
#include "nrv_voice/compute/vector_kernels.inc"
#undef NRV_LANES
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

// F16C is asked of cpuid itself: clang does not know it as a
// __builtin_cpu_supports name.
VectorLevel detectLevel() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
  if (!f16c || !__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return VectorLevel::plain;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
    return VectorLevel::avx512;
  }
  return VectorLevel::avx2;
}

VectorLevel& levelSetting() {
  static VectorLevel level = cpuVectorLevel();
  return level;
}

}  // namespace

VectorLevel cpuVectorLevel() {
  static const VectorLevel level = detectLevel();
  return level;
}

VectorLevel vectorLevel() { return levelSetting(); }

void setVectorLevel(VectorLevel level) { levelSetting() = std::min(level, cpuVectorLevel()); }

const VectorKernels* vectorKernelTable() {
  switch (levelSetting()) {
    case VectorLevel::plain: return nullptr;
    case VectorLevel::avx2: return &avx2::kTable;
    case VectorLevel::avx512: return &avx512::kTable;
  }
  return nullptr;
}

bool vectorKernels() { return vectorLevel() != VectorLevel::plain; }

}  // namespace nrv::voice::compute::detail
