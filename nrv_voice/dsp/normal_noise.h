// The voice tool's one source of random numbers: standard normal values from
// a seed, the same sequence on every run and machine (up to the last bits of
// the platform's log, sin and cos). Uniforms come from SplitMix64, normals
// from Box-Muller using both values of each pair (cos first, then sin).
//
// A plain value: copying it copies the sequence, spare included. Inline,
// because the generator sits in the inner loops of its users; `fill` makes
// many values at once, for users that need noise by the block.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

namespace nrv::voice {

struct NormalNoise {
  static constexpr uint64_t kIncrement = 0x9e3779b97f4a7c15ULL;

  explicit NormalNoise(uint64_t seed) : state(kIncrement + seed) {}

  double next() {
    if (spare) {
      double value = *spare;
      spare.reset();
      return value;
    }
    double u1 = uniform();
    double u2 = uniform();
    double r = std::sqrt(-2.0 * std::log(u1));
    double a = 6.283185307179586 * u2;
    spare = r * std::sin(a);
    return r * std::cos(a);
  }

  // The next out.size() values rounded to float, moving on as that many
  // calls of next() would. They are next()'s values up to the last bits:
  // the same uniforms through our own logarithm, sine and cosine
  // (polynomials in plain double arithmetic, vectorised where the CPU has
  // AVX2, the same bits either way), so they do not depend on the platform's
  // maths library. A spare left by next() comes first; an odd count leaves
  // a spare made the fill's way.
  void fill(std::span<float> out);

  // Moves on as `count` calls of next() would, without computing the values
  // of whole pairs: the uniforms come from a counter.
  void skip(uint64_t count) {
    if (count == 0) return;
    if (spare) {
      spare.reset();
      --count;
    }
    state += count / 2 * 2 * kIncrement;
    if (count % 2 == 1) next();
  }

  uint64_t state;
  std::optional<double> spare;

 private:
  // In (0, 1), never 0, so the logarithm above is always finite.
  double uniform() {
    state += kIncrement;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z = z ^ (z >> 31);
    return (static_cast<double>(z >> 11) + 0.5) * 0x1p-53;
  }
};

namespace detail {
// fill's pairs from `state` (the state before the pair's first uniform):
// out[2p] = float(r cos a), out[2p + 1] = float(r sin a) for p < pairs,
// through the vector path or the plain one; for tests, which check the two
// agree bit for bit.
void normalPairs(uint64_t state, size_t pairs, float* out, bool vector);
}  // namespace detail

}  // namespace nrv::voice
