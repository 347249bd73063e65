// One Winograd feed-forward block on N·L = 192 000 positions (200 sequences
// of 960), against raw oneDNN sgemm on the block's own products: the 12
// products [NT, C] · [C, 2H] and the 12 products [NT, H] · [H, C] over all
// NT = 32 000 tiles at once. The block's rate is counted on that same GEMM
// work, so the ratio is the share of sgemm's speed the whole block keeps,
// transforms, layer norm, gate and residual included.
//
//   build/bench/winograd_ffn_bench [repetitions]
//
// Prints, per shape, thread count and storage type, the medians of the
// repetitions (block and sgemm interleaved) and their ratio.
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/restore/feed_forward.h"

namespace {

using nrv::voice::compute::Array;
using nrv::voice::compute::Dtype;
namespace compute = nrv::voice::compute;
using nrv::voice::WeightMap;
using nrv::voice::WinogradFFN;
using nrv::voice::WinogradKernels;

Array random(const compute::Shape& shape, unsigned seed, float scale, Dtype dtype) {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(static_cast<size_t>(count));
  for (float& x : v) x = dist(rng);
  return compute::fromValues(v, shape, dtype);
}

double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(int64_t c, int64_t h, int threads, Dtype type, int repetitions) {
  constexpr int64_t kSequences = 200, kLength = 960;
  const int64_t tiles = kSequences * ((kLength + 5) / 6);
  compute::setThreadCount(threads);

  // Any 12 x 12, 6 x 12 and 12 x 7 matrices run the same work.
  const auto kernels = std::make_shared<const WinogradKernels>(
      random({6, 12}, 1, 1.0f, Dtype::float32), random({12, 12}, 2, 1.0f, Dtype::float32),
      random({12, 7}, 3, 1.0f, Dtype::float32), type);
  WeightMap w;
  w["b.layernorm.weight"] = random({c}, 4, 1.0f, type);
  w["b.layernorm.bias"] = random({c}, 5, 0.1f, type);
  w["b.net1.weight"] = random({2 * h, 7, c}, 6, 0.05f, type);
  w["b.net1.bias"] = random({2 * h}, 7, 0.1f, type);
  w["b.net2.weight"] = random({c, 7, h}, 8, 0.05f, type);
  w["b.net2.bias"] = random({c}, 9, 0.1f, type);
  const WinogradFFN ffn(w, "b", kernels, type);
  const Array x = random({kSequences, kLength, c}, 10, 1.0f, type);

  // The raw products on buffers of the same sizes.
  std::vector<float> v1(static_cast<size_t>(12 * tiles * c), 0.5f), m1(static_cast<size_t>(12 * tiles * 2 * h));
  std::vector<float> v2(static_cast<size_t>(12 * tiles * h), 0.5f), m2(static_cast<size_t>(12 * tiles * c));
  const std::vector<float> u1 = compute::toFloats(ffn.arrays().u1), u2 = compute::toFloats(ffn.arrays().u2);
  auto raw = [&] {
    for (int j = 0; j < 12; ++j) {
      dnnl_sgemm('N', 'N', tiles, 2 * h, c, 1.0f, v1.data() + j * tiles * c, c, u1.data() + j * c * 2 * h, 2 * h,
                 0.0f, m1.data() + j * tiles * 2 * h, 2 * h);
    }
    for (int j = 0; j < 12; ++j) {
      dnnl_sgemm('N', 'N', tiles, c, h, 1.0f, v2.data() + j * tiles * h, h, u2.data() + j * h * c, c, 0.0f,
                 m2.data() + j * tiles * c, c);
    }
  };

  ffn(x);  // warm-up: buffers, oneDNN kernels
  raw();
  std::vector<double> block, sgemm;
  for (int r = 0; r < repetitions; ++r) {
    auto start = std::chrono::steady_clock::now();
    const Array y = ffn(x);
    block.push_back(seconds(start));
    start = std::chrono::steady_clock::now();
    raw();
    sgemm.push_back(seconds(start));
  }
  const double flops = 2.0 * 12 * tiles * (c * 2 * h + h * c);
  const double blockRate = flops / median(block) / 1e9, rawRate = flops / median(sgemm) / 1e9;
  std::printf("C=%-4lld H=%-4lld threads=%d %-8s block %8.2f ms %7.1f GFLOP/s | sgemm %8.2f ms %7.1f GFLOP/s | ratio %.2f\n",
              static_cast<long long>(c), static_cast<long long>(h), threads, compute::nameOf(type).c_str(),
              median(block) * 1e3, blockRate, median(sgemm) * 1e3, rawRate, blockRate / rawRate);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int all = compute::threadCount();
  std::printf("one feed-forward block, 192 000 positions, GEMM work counted; medians of %d runs\n", repetitions);
  for (const auto& [c, h] : {std::pair<int64_t, int64_t>{64, 128}, {128, 256}}) {
    for (int threads : {1, all}) {
      for (Dtype type : {Dtype::float16, Dtype::float32}) run(c, h, threads, type, repetitions);
    }
  }
  return 0;
}
