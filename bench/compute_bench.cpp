// compute_bench: the array engine's matrix products against raw oneDNN sgemm
// on the restoration network's shapes, at one thread and at all threads, and
// the float16 conversion time. Prints medians; raw and engine runs alternate
// so machine noise hits both alike.
// A single product is the same sgemm call in both, so its ratio away from
// 100 % is noise; a batch of distinct products is where the engine differs
// (it spreads them over the threads itself, raw runs one threaded sgemm after
// another, or one product per thread when they are small).
//
//   build/bench/compute_bench [--reps N] [--threads N] [--only transposes|layer-norm|projections|frame-attention]
//   (default: 1 and all threads, every part)
#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/compute/winograd.h"

namespace cx = nrv::voice::compute;

namespace {

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

cx::Array randomArray(const cx::Shape& shape, unsigned seed) {
  cx::Array a(shape, cx::Dtype::float32);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  float* p = a.data<float>();
  for (int64_t i = 0; i < a.size(); ++i) p[i] = dist(rng);
  return a;
}

// Batched row-major product through sgemm, the way a caller without the
// engine would write it: one call per batch entry, batch entries spread over
// the threads when each product is small.
void rawBatched(const cx::Array& a, const cx::Array& b, cx::Array& c, int64_t batch, int64_t m, int64_t k,
                int64_t n, bool shareB, int threads) {
  auto one = [&](int64_t i) {
    dnnl_sgemm('N', 'N', m, n, k, 1.0f, a.data<float>() + i * m * k, k, b.data<float>() + (shareB ? 0 : i * k * n), n,
               0.0f, c.data<float>() + i * m * n, n);
  };
  if (batch > 1 && threads > 1 && 2 * m * n * k < (int64_t{1} << 25)) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int64_t i = 0; i < batch; ++i) one(i);
  } else {
    for (int64_t i = 0; i < batch; ++i) one(i);
  }
}

struct Case {
  std::string name;
  cx::Shape a, b;  // engine operands
};

void runCase(const Case& c, int reps, int threads) {
  cx::setThreadCount(threads);
  const cx::Array a = randomArray(c.a, 1), b = randomArray(c.b, 2);
  const int64_t m = a.dim(-2), k = a.dim(-1), n = b.dim(-1);
  const int64_t batch = a.size() / (m * k);
  const bool shareB = b.ndim() == 2;
  cx::Array raw({batch, m, n}, cx::Dtype::float32);
  const double flops = 2.0 * static_cast<double>(batch) * m * n * k;
  std::vector<double> rawTimes, engineTimes;
  // Raw sgemm: a 2-D right operand makes the whole batch one product, as it does in the engine.
  auto rawRun = [&] {
    if (shareB) {
      rawBatched(a, b, raw, 1, batch * m, k, n, true, threads);
    } else {
      rawBatched(a, b, raw, batch, m, k, n, false, threads);
    }
  };
  rawRun();
  { cx::Array warm = cx::matmul(a, b); }
  auto engineRun = [&] {
    cx::Array out = cx::matmul(a, b);
    cx::eval(out);
  };
  for (int r = 0; r < reps; ++r) {
    // Which goes first alternates, so neither always runs on a warmed cache.
    if (r % 2 == 0) rawTimes.push_back(seconds(rawRun));
    engineTimes.push_back(seconds(engineRun));
    if (r % 2 == 1) rawTimes.push_back(seconds(rawRun));
  }
  const double rawRate = flops / median(rawTimes) / 1e9, engineRate = flops / median(engineTimes) / 1e9;
  std::printf("%-44s %3d  %9.1f  %9.1f  %6.1f%%  %8.2f ms\n", c.name.c_str(), threads, rawRate, engineRate,
              100.0 * engineRate / rawRate, 1e3 * median(engineTimes));
}

// The fused attention across frames as the network runs it: every bin one
// sequence of T frames, 4 heads.
void attention(int reps, int threads, int64_t d) {
  cx::setThreadCount(threads);
  const cx::Shape shape = {961, 4, 200, d};
  const cx::Array q = cx::astype(randomArray(shape, 5), cx::Dtype::float16);
  const cx::Array k = cx::astype(randomArray(shape, 6), cx::Dtype::float16);
  const cx::Array v = cx::astype(randomArray(shape, 7), cx::Dtype::float16);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  { cx::Array warm = cx::scaledDotProductAttention(q, k, v, scale); }
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    times.push_back(seconds([&] { cx::Array a = cx::scaledDotProductAttention(q, k, v, scale); }));
  }
  std::printf("attention [961, 4, 200, %lld] float16, %d thread(s): %.2f ms\n", static_cast<long long>(d), threads,
              1e3 * median(times));
}

void conversions(int reps, int threads) {
  cx::setThreadCount(threads);
  constexpr size_t kCount = 1 << 20;
  std::vector<float> wide(kCount), back(kCount);
  std::vector<uint16_t> half(kCount);
  std::mt19937 rng(3);
  std::normal_distribution<float> dist;
  for (float& v : wide) v = dist(rng);
  std::vector<double> toHalf, toFloat;
  cx::floatToHalf(wide.data(), half.data(), kCount);
  cx::halfToFloat(half.data(), back.data(), kCount);
  for (int r = 0; r < reps; ++r) {
    toHalf.push_back(seconds([&] { cx::floatToHalf(wide.data(), half.data(), kCount); }));
    toFloat.push_back(seconds([&] { cx::halfToFloat(half.data(), back.data(), kCount); }));
  }
  const cx::Array a = randomArray({1 << 20}, 4);
  std::vector<double> cast;
  { cx::Array warm = cx::astype(a, cx::Dtype::float16); }
  for (int r = 0; r < reps; ++r) cast.push_back(seconds([&] { cx::Array h = cx::astype(a, cx::Dtype::float16); }));
  std::printf("float16 conversion of 1 M values, %d thread(s): float32->float16 %.3f ms, float16->float32 %.3f ms, "
              "astype to float16 %.3f ms\n",
              threads, 1e3 * median(toHalf), 1e3 * median(toFloat), 1e3 * median(cast));
}

// The network's float16 transposes, each a copy of whole rows gathered from
// far apart: bins and frames swapped ([1, F, T, C] -> [1, T, F, C]), the
// packed projection dealt out by head ([N, L, 3, 4, d] -> [3, 4, L, N, d]) and
// the queries taken back ([4, L, N, d] -> [N, 4, L, d]), at F = 961, T = 200.
void transposes(int reps, int threads) {
  cx::setThreadCount(threads);
  struct Transpose {
    const char* name;
    cx::Shape shape;
    std::vector<int> axes;
  };
  const std::vector<Transpose> cases = {
      {"[1, 961, 200, 64] -> {0, 2, 1, 3}", {1, 961, 200, 64}, {0, 2, 1, 3}},
      {"[200, 961, 3, 4, 16] -> {2, 3, 1, 0, 4}", {200, 961, 3, 4, 16}, {2, 3, 1, 0, 4}},
      {"[4, 961, 200, 16] -> {2, 0, 1, 3}", {4, 961, 200, 16}, {2, 0, 1, 3}},
  };
  for (const Transpose& t : cases) {
    const cx::Array a = cx::astype(randomArray(t.shape, 8), cx::Dtype::float16);
    { cx::Array warm = cx::transpose(a, t.axes); }
    std::vector<double> times;
    for (int r = 0; r < reps; ++r) times.push_back(seconds([&] { cx::Array b = cx::transpose(a, t.axes); }));
    std::printf("transpose %-40s float16, %d thread(s): %.2f ms\n", t.name, threads, 1e3 * median(times));
  }
}

// Layer norm of the network's float16 activations: 961 · 200 rows of C = 64.
void layerNorms(int reps, int threads) {
  cx::setThreadCount(threads);
  const cx::Array x = cx::astype(randomArray({961 * 200, 64}, 9), cx::Dtype::float16);
  const cx::Array w = randomArray({64}, 10), b = randomArray({64}, 11);
  { cx::Array warm = cx::layerNorm(x, w, b); }
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) times.push_back(seconds([&] { cx::Array y = cx::layerNorm(x, w, b); }));
  std::printf("layer norm [192200, 64] float16, %d thread(s): %.2f ms\n", threads, 1e3 * median(times));
}

// The attention's projections as the network makes them: float16 rows
// (961 · 200 of C = 64) times one float32 weight matrix, to 3C and to C.
void projections(int reps, int threads) {
  cx::setThreadCount(threads);
  const cx::Array x = cx::astype(randomArray({961 * 200, 64}, 12), cx::Dtype::float16);
  for (int64_t n : {192, 64}) {
    const cx::Array w = randomArray({64, n}, 13);
    { cx::Array warm = cx::matmul(x, w); }
    std::vector<double> times;
    for (int r = 0; r < reps; ++r) times.push_back(seconds([&] { cx::Array y = cx::matmul(x, w); }));
    const double flops = 2.0 * 961 * 200 * 64 * static_cast<double>(n);
    std::printf("projection [192200, 64] float16 x [64, %lld], %d thread(s): %.2f ms, %.1f GFLOP/s\n",
                static_cast<long long>(n), threads, 1e3 * median(times), flops / median(times) / 1e9);
  }
}

// The attention across frames as the network makes it: packed float16
// projections [961, 200, 3 · 64], 4 heads of 16, rotary embedding.
void frameAttention(int reps, int threads) {
  cx::setThreadCount(threads);
  const cx::Array qkv = cx::astype(randomArray({961, 200, 192}, 14), cx::Dtype::float16);
  std::vector<float> f(8);
  for (size_t i = 0; i < f.size(); ++i) f[i] = std::pow(10000.0f, static_cast<float>(2 * i) / 16.0f);
  const cx::Array freqs = cx::fromValues(f, {8});
  { cx::Array warm = cx::packedSelfAttention(qkv, 4, 0.25f, &freqs); }
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    times.push_back(seconds([&] { cx::Array a = cx::packedSelfAttention(qkv, 4, 0.25f, &freqs); }));
  }
  std::printf("packed frame attention [961, 200, 192] float16 with rotation, %d thread(s): %.2f ms\n", threads,
              1e3 * median(times));
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7;
  const int all = cx::threadCount();
  std::vector<int> threadCounts = {1, all};
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 == argc) continue;
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--threads") == 0) threadCounts = {std::max(1, std::atoi(argv[i + 1]))};
  }
  const std::vector<std::pair<std::string, void (*)(int, int)>> parts = {
      {"transposes", transposes}, {"layer-norm", layerNorms}, {"projections", projections},
      {"frame-attention", frameAttention}};
  for (const auto& [name, run] : parts) {
    if (only != name) continue;
    for (int threads : threadCounts) run(reps, threads);
    return 0;
  }
  constexpr int64_t kTiles = 32000;
  std::vector<Case> cases;
  for (int64_t c : {64, 128}) {
    const int64_t h = 2 * c;
    cases.push_back({"[12*NT, C] x [C, 2H], C=" + std::to_string(c), {12 * kTiles, c}, {c, 2 * h}});
    cases.push_back({"[12, NT, C] x [12, C, 2H], C=" + std::to_string(c), {12, kTiles, c}, {12, c, 2 * h}});
  }
  for (int64_t d : {16, 32}) {
    cases.push_back({"961 x [T, d] x [d, T], T=200, d=" + std::to_string(d), {961, 200, d}, {961, d, 200}});
  }
  std::printf("median of %d runs; NT = %lld tiles, H = 2C; all threads = %d\n", reps, static_cast<long long>(kTiles), all);
  std::printf("%-44s %3s  %9s  %9s  %7s  %11s\n", "product", "thr", "sgemm GF/s", "engine GF/s", "ratio", "engine time");
  for (int threads : threadCounts) {
    for (const Case& c : cases) runCase(c, reps, threads);
  }
  for (int threads : threadCounts) {
    for (int64_t d : {16, 32}) attention(reps, threads, d);
  }
  for (int threads : threadCounts) conversions(std::max(reps, 51), threads);
  for (int threads : threadCounts) transposes(reps, threads);
  for (int threads : threadCounts) layerNorms(reps, threads);
  for (int threads : threadCounts) projections(reps, threads);
  for (int threads : threadCounts) frameAttention(reps, threads);
  std::printf("peak engine memory: %zu MB\n", cx::peakMemory() >> 20);
  return 0;
}
