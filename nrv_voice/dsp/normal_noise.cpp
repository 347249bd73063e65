/*
 * Fills blocks with normal floats by Box-Muller, drawing uniforms from a SplitMix64 counter. A
 * fill first hands out a waiting spare, then makes whole pairs through the AVX2 or the scalar
 * loop, and ends an odd count with one scalar pair whose sine becomes the next spare. The pair
 * loops take the state by value, so the fill itself has to advance it by two increments per pair.
 * The AVX2 loop leaves its last zero to three pairs to the scalar one, so a change to the
 * arithmetic in one path must be mirrored in the other.
 */
#include "nrv_voice/dsp/normal_noise.h"

#include <immintrin.h>

#include <cstring>

namespace nrv::voice {

namespace {

// SplitMix64's output for a state, as NormalNoise's uniforms take it.
inline double uniformAt(uint64_t z) {
  // These steps must stay equal to NormalNoise::uniform, or a fill would leave the sequence that
  // next() follows from the same state.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z = z ^ (z >> 31);
  // Adding a half keeps the result above zero: the smallest value is 2^-54, so its logarithm is
  // finite.
  return (static_cast<double>(z >> 11) + 0.5) * 0x1p-53;
}

// Both paths below do the same IEEE operations in the same order (the build
// forms no fused multiply-add), so they give the same bits.
//
// ln u for u in (0, 1): u = m 2^e with m in (sqrt(1/2), sqrt(2)], ln m =
// 2 atanh(s) with s = (m - 1) / (m + 1), |s| < 0.172, its series to s^13
// (relative error below 1e-13).
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kL3 = 1.0 / 3, kL5 = 1.0 / 5, kL7 = 1.0 / 7, kL9 = 1.0 / 9, kL11 = 1.0 / 11, kL13 = 1.0 / 13;
// sin x and cos x for |x| <= pi/4 by their Taylor series to x^13 and x^14.
constexpr double kS3 = -1.0 / 6, kS5 = 1.0 / 120, kS7 = -1.0 / 5040, kS9 = 1.0 / 362880, kS11 = -1.0 / 39916800,
                 kS13 = 1.0 / 6227020800;
constexpr double kC2 = -1.0 / 2, kC4 = 1.0 / 24, kC6 = -1.0 / 720, kC8 = 1.0 / 40320, kC10 = -1.0 / 3628800,
                 kC12 = 1.0 / 479001600, kC14 = -1.0 / 87178291200;
constexpr double kTwoPi = 6.283185307179586;

// u1 must be a positive normal double: the sign bit is then clear and bits >> 52 is the biased
// exponent alone.
void pairPlain(double u1, double u2, double &c, double &s) {
  uint64_t bits;
  std::memcpy(&bits, &u1, sizeof bits);
  double exponent = static_cast<double>(static_cast<int64_t>(bits >> 52));
  // The fraction bits under an exponent field of 1023 give m in [1, 2). For u1 = 0.375 the field
  // is 1021 and m is 1.5; the step below turns that into 0.75 and 1022, and 0.75 * 2^(1022 - 1023)
  // is 0.375 again.
  const uint64_t mantissa = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
  double m;
  std::memcpy(&m, &mantissa, sizeof m);
  if (m > kSqrt2) {
    m = m * 0.5;
    exponent = exponent + 1.0;
  }
  const double f = m - 1.0;
  const double t = f / (2.0 + f);
  const double z = t * t;
  // This is atanh(t) / t - 1, so the large term t is added last and the small correction loses
  // little to rounding.
  const double series = z * (kL3 + z * (kL5 + z * (kL7 + z * (kL9 + z * (kL11 + z * kL13)))));
  const double log = (exponent - 1023.0) * kLn2 + 2.0 * (t + t * series);
  const double r = std::sqrt(-2.0 * log);

  // a = 2 pi u2 = q pi/2 + x with q = round(4 u2); u2 - q/4 is exact.
  const double q = std::nearbyint(4.0 * u2);
  // nearbyint follows the current rounding mode, while the AVX2 path always rounds to nearest; the
  // two agree under the default mode.
  const double x = (u2 - 0.25 * q) * kTwoPi;
  const double x2 = x * x;
  const double sinX = x + x * (x2 * (kS3 + x2 * (kS5 + x2 * (kS7 + x2 * (kS9 + x2 * (kS11 + x2 * kS13))))));
  const double cosX = 1.0 + x2 * (kC2 + x2 * (kC4 + x2 * (kC6 + x2 * (kC8 + x2 * (kC10 + x2 * (kC12 + x2 * kC14))))));
  // q runs from 0 to 4, and 4 wraps to quadrant 0. For u2 = 0.3, q is 1 and x is about 0.314, so
  // cos a = -sin x = -0.309 and sin a = cos x = 0.951.
  const int quadrant = static_cast<int>(q) & 3;
  double cosA = quadrant & 1 ? sinX : cosX;
  double sinA = quadrant & 1 ? cosX : sinX;
  // True for quadrants 1 and 2, where the cosine is negative; the sine is negative in 2 and 3.
  if ((quadrant + 1) & 2) cosA = -cosA;
  if (quadrant & 2) sinA = -sinA;
  c = r * cosA;
  s = r * sinA;
}

// The state is advanced before each draw, and u1 is drawn before u2, the order next() uses.
void pairsPlain(uint64_t state, size_t pairs, float* out) {
  for (size_t p = 0; p < pairs; ++p) {
    state += NormalNoise::kIncrement;
    const double u1 = uniformAt(state);
    state += NormalNoise::kIncrement;
    const double u2 = uniformAt(state);
    double c, s;
    pairPlain(u1, u2, c, s);
    out[2 * p] = static_cast<float>(c);
    out[2 * p + 1] = static_cast<float>(s);
  }
}

// Horner's rule from the highest power down to the constant. The list must not be empty, and the
// multiply and add stay separate to round as the scalar expressions do.
__attribute__((target("avx2"))) inline __m256d polynomial(__m256d z, std::initializer_list<double> highestFirst) {
  const double* k = highestFirst.begin();
  __m256d acc = _mm256_set1_pd(k[0]);
  for (size_t i = 1; i < highestFirst.size(); ++i) acc = _mm256_add_pd(_mm256_set1_pd(k[i]), _mm256_mul_pd(z, acc));
  return acc;
}

// The low 64 bits of a * b per lane, from 32-bit products.
__attribute__((target("avx2"))) inline __m256i multiply64(__m256i a, __m256i b) {
  const __m256i low = _mm256_mul_epu32(a, b);
  // The product of the two high halves is a multiple of 2^64 and drops out. The cross sum may
  // wrap, since only its low 32 bits survive the shift.
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                         _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

// uniformAt for four states: the same integer steps, and z >> 11 (below
// 2^53) made a double exactly from its two halves, so the same bits.
__attribute__((target("avx2"))) inline __m256d uniformsAt(__m256i z) {
  z = multiply64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), _mm256_set1_epi64x(static_cast<int64_t>(0xbf58476d1ce4e5b9ULL)));
  z = multiply64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), _mm256_set1_epi64x(static_cast<int64_t>(0x94d049bb133111ebULL)));
  z = _mm256_srli_epi64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 31)), 11);
  // AVX2 has no conversion from 64-bit integers to double. Putting a value below 2^32 into the low
  // bits of the pattern of 2^52 gives 2^52 + value, and subtracting 2^52 leaves the value exactly.
  const __m256i two52 = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d offset = _mm256_set1_pd(0x1p52);
  const __m256d high = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(z, 32), two52)), offset);
  const __m256d low = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(z, _mm256_set1_epi64x(0xffffffffLL)), two52)), offset);
  const __m256d value = _mm256_add_pd(_mm256_mul_pd(high, _mm256_set1_pd(0x1p32)), low);
  return _mm256_mul_pd(_mm256_add_pd(value, _mm256_set1_pd(0.5)), _mm256_set1_pd(0x1p-53));
}

// Must only run on a CPU with AVX2, which normalPairs checks. out needs no alignment.
__attribute__((target("avx2"))) void pairsAvx2(uint64_t state, size_t pairs, float* out) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d two52 = _mm256_set1_pd(0x1p52);
  const __m256i two52Bits = _mm256_castpd_si256(two52);
  const __m256i signBit = _mm256_set1_epi64x(static_cast<int64_t>(0x8000000000000000ULL));
  // The states of four pairs' first and second uniforms (wrapping sums).
  constexpr uint64_t k = NormalNoise::kIncrement;
  // Pair j draws its first uniform at state + (2j + 1)k and its second one k later; four pairs
  // therefore use up 8k.
  __m256i first = _mm256_setr_epi64x(static_cast<int64_t>(state + k), static_cast<int64_t>(state + 3 * k),
                                     static_cast<int64_t>(state + 5 * k), static_cast<int64_t>(state + 7 * k));
  const __m256i step = _mm256_set1_epi64x(static_cast<int64_t>(8 * k));
  const __m256i second = _mm256_set1_epi64x(static_cast<int64_t>(k));
  size_t p = 0;
  for (; p + 4 <= pairs; p += 4) {
    const __m256d u1 = uniformsAt(first);
    const __m256d u2 = uniformsAt(_mm256_add_epi64(first, second));
    first = _mm256_add_epi64(first, step);
    // Kept in step with the vector states only so that the scalar tail starts at the right place.
    state += 8 * k;

    const __m256i bits = _mm256_castpd_si256(u1);
    // The exponent field as a double: 2^52 + field, less 2^52.
    __m256d exponent =
        _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52), two52Bits)), two52);
    __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffLL)),
                                                    _mm256_set1_epi64x(0x3ff0000000000000LL)));
    // Lanes cannot branch, so both outcomes are computed and this mask picks one. The comparison
    // is strict, as in pairPlain.
    const __m256d high = _mm256_cmp_pd(m, _mm256_set1_pd(kSqrt2), _CMP_GT_OQ);
    m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), high);
    exponent = _mm256_blendv_pd(exponent, _mm256_add_pd(exponent, one), high);
    const __m256d f = _mm256_sub_pd(m, one);
    const __m256d t = _mm256_div_pd(f, _mm256_add_pd(_mm256_set1_pd(2.0), f));
    const __m256d z = _mm256_mul_pd(t, t);
    const __m256d series = _mm256_mul_pd(z, polynomial(z, {kL13, kL11, kL9, kL7, kL5, kL3}));
    const __m256d log =
        _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(exponent, _mm256_set1_pd(1023.0)), _mm256_set1_pd(kLn2)),
                      _mm256_mul_pd(_mm256_set1_pd(2.0), _mm256_add_pd(t, _mm256_mul_pd(t, series))));
    const __m256d r = _mm256_sqrt_pd(_mm256_mul_pd(_mm256_set1_pd(-2.0), log));

    const __m256d q =
        _mm256_round_pd(_mm256_mul_pd(_mm256_set1_pd(4.0), u2), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d x = _mm256_mul_pd(_mm256_sub_pd(u2, _mm256_mul_pd(_mm256_set1_pd(0.25), q)), _mm256_set1_pd(kTwoPi));
    const __m256d x2 = _mm256_mul_pd(x, x);
    const __m256d sinX =
        _mm256_add_pd(x, _mm256_mul_pd(x, _mm256_mul_pd(x2, polynomial(x2, {kS13, kS11, kS9, kS7, kS5, kS3}))));
    const __m256d cosX = _mm256_add_pd(one, _mm256_mul_pd(x2, polynomial(x2, {kC14, kC12, kC10, kC8, kC6, kC4, kC2})));
    // Adding 2^52 puts the integer q in the low mantissa bits, so the mask yields q mod 4.
    const __m256i quadrant = _mm256_and_si256(_mm256_castpd_si256(_mm256_add_pd(q, two52)), _mm256_set1_epi64x(3));
    const __m256d swap = _mm256_castsi256_pd(
        _mm256_cmpeq_epi64(_mm256_and_si256(quadrant, _mm256_set1_epi64x(1)), _mm256_set1_epi64x(1)));
    __m256d cosA = _mm256_blendv_pd(cosX, sinX, swap);
    __m256d sinA = _mm256_blendv_pd(sinX, cosX, swap);
    const __m256i cosNegative =
        _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_add_epi64(quadrant, _mm256_set1_epi64x(1)), _mm256_set1_epi64x(2)),
                           _mm256_set1_epi64x(2));
    const __m256i sinNegative =
        _mm256_cmpeq_epi64(_mm256_and_si256(quadrant, _mm256_set1_epi64x(2)), _mm256_set1_epi64x(2));
    cosA = _mm256_xor_pd(cosA, _mm256_castsi256_pd(_mm256_and_si256(cosNegative, signBit)));
    sinA = _mm256_xor_pd(sinA, _mm256_castsi256_pd(_mm256_and_si256(sinNegative, signBit)));
    const __m128 c = _mm256_cvtpd_ps(_mm256_mul_pd(r, cosA));
    const __m128 s = _mm256_cvtpd_ps(_mm256_mul_pd(r, sinA));
    // Interleaves the lanes back into pair order: c0 s0 c1 s1 here, c2 s2 c3 s3 in the next store.
    _mm_storeu_ps(out + 2 * p, _mm_unpacklo_ps(c, s));
    _mm_storeu_ps(out + 2 * p + 4, _mm_unpackhi_ps(c, s));
  }
  // With 10 pairs, two rounds have made 8 and moved the state by 16 increments; the last two pairs
  // go to out + 16.
  pairsPlain(state, pairs - p, out + 2 * p);
}

bool hasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace

namespace detail {
// vector is a request: without AVX2 the plain loop runs instead, with the same results.
void normalPairs(uint64_t state, size_t pairs, float* out, bool vector) {
  if (vector && hasAvx2()) {
    pairsAvx2(state, pairs, out);
  } else {
    pairsPlain(state, pairs, out);
  }
}
}  // namespace detail

void NormalNoise::fill(std::span<float> out) {
  size_t i = 0;
  // An empty span must leave the spare in place, because no value is handed out.
  if (spare && !out.empty()) {
    out[i++] = static_cast<float>(*spare);
    spare.reset();
  }
  const size_t pairs = (out.size() - i) / 2;
  detail::normalPairs(state, pairs, out.data() + i, true);
  // Has to come after the call, which starts from the old state.
  state += 2 * pairs * kIncrement;
  i += 2 * pairs;
  if (i < out.size()) {
    const uint64_t first = state + kIncrement;
    state += 2 * kIncrement;
    double c, s;
    pairPlain(uniformAt(first), uniformAt(state), c, s);
    out[i] = static_cast<float>(c);
    // Kept as a double, so a following next() returns it unrounded; a following fill rounds it to
    // float.
    spare = s;
  }
}

}  // namespace nrv::voice
