// Piece sizes for feeding streaming blocks: 1, 300, 4096 and 5603 first, then
// sizes drawn at random, until `total` samples are covered.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace nrv::test {

inline std::vector<int64_t> pieceSizes(int64_t total, uint32_t seed = 1) {
  std::vector<int64_t> sizes;
  const int64_t fixed[] = {1, 300, 4096, 5603};
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> draw(0, 9000);
  int64_t covered = 0;
  for (size_t i = 0; covered < total; ++i) {
    int64_t size = std::min(i < 4 ? fixed[i] : draw(random), total - covered);
    sizes.push_back(size);
    covered += size;
  }
  return sizes;
}

// Pushes x through `push` piece by piece and appends `finish`, concatenating
// what comes back.
template <typename Push, typename Finish>
std::vector<float> streamed(std::span<const float> x, const std::vector<int64_t>& sizes, Push&& push,
                            Finish&& finish) {
  std::vector<float> out;
  int64_t at = 0;
  for (int64_t size : sizes) {
    std::vector<float> part = push(x.subspan(static_cast<size_t>(at), static_cast<size_t>(size)));
    out.insert(out.end(), part.begin(), part.end());
    at += size;
  }
  std::vector<float> rest = finish();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace nrv::test
