// The voice tool's one source of random numbers: standard normal values from
// a seed, the same sequence on every run and machine (up to the last bits of
// the platform's log, sin and cos). Uniforms come from SplitMix64, normals
// from Box-Muller using both values of each pair (cos first, then sin).
//
// A plain value: copying it copies the sequence, spare included. Inline,
// because the generator sits in the inner loops of its users.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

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

}  // namespace nrv::voice
