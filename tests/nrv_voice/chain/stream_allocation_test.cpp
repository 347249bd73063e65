// The streaming blocks allocate per call (the returned samples, the input
// they keep), never per frame or per block: counted by replacing the global
// allocation functions in this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstdlib>
#include <new>

#include "nrv_voice/chain/dynamic_eq.h"
#include "nrv_voice/chain/filters.h"
#include "nrv_voice/chain/limiter.h"
#include "nrv_voice/chain/streaming_fir.h"
#include "nrv_voice/chain/streaming_stft.h"
#include "tests/nrv_voice/test_signals.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace nrv::voice::clear_chain {
namespace {

constexpr int64_t kPiece = 65536;

using test::noise;

// Allocations made by one call of `push` on a piece of 65 536 samples (from
// hundreds of frames), after two pieces have warmed the block up.
template <typename Push>
long allocationsPerPiece(const std::vector<float>& x, Push&& push) {
  push(std::span(x).subspan(0, kPiece));
  push(std::span(x).subspan(kPiece, kPiece));
  long before = allocations.load();
  push(std::span(x).subspan(2 * kPiece, kPiece));
  return allocations.load() - before;
}

TEST(StreamAllocations, NoAllocationPerFrameOrBlock) {
  const int64_t n = 4 * kPiece;
  const std::vector<float> x = noise(n, 3, 0.5);
  long before = allocations.load();
  auto counted = std::make_unique<int>(1);
  ASSERT_EQ(allocations.load() - before, 1);  // the counter sees allocations

  StreamingDynamicEq deEsser(DynamicEq::deEsser(), n), mud(DynamicEq::mud(), n);
  EXPECT_LE(allocationsPerPiece(x, [&](std::span<const float> p) { return deEsser.push(p); }), 2);
  EXPECT_LE(allocationsPerPiece(x, [&](std::span<const float> p) { return mud.push(p); }), 2);

  StreamingSTFT analyser(1024, n, false);
  std::vector<double> a, b;
  a.reserve(2000);
  b.reserve(2000);
  BinRange high = analyser.spectrogram().bins(5000, 10000), mid = analyser.spectrogram().bins(300, 3000);
  EXPECT_LE(allocationsPerPiece(x, [&](std::span<const float> p) { analyser.pushBands(p, high, mid, a, b); }), 1);

  std::vector<double> f{0, 1}, g{1, 0.5};
  std::vector<float> taps = designFIR(4097, f, g);
  StreamingFIR fir(taps, n);
  EXPECT_LE(allocationsPerPiece(x, [&](std::span<const float> p) { return fir.push(p); }), 2);

  StreamingLimiter limiter(n);
  EXPECT_LE(allocationsPerPiece(x, [&](std::span<const float> p) { return limiter.push(p); }), 2);
}

}  // namespace
}  // namespace nrv::voice::clear_chain
