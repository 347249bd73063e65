/*
 * Checks that a long filter fed piece by piece gives the same samples as filtering the whole
 * signal at once. The total length is promised on construction; push() returns the output that is
 * ready and finish() the rest, so the two together must yield exactly that length. Output is
 * aligned with the input, the filter's delay being removed.
 */
#include "nrv_voice/chain/streaming_fir.h"

#include <gtest/gtest.h>

#include "nrv_voice/chain/filters.h"
#include "tests/nrv_voice/chain/pieces.h"
#include "tests/nrv_voice/test_signals.h"

namespace nrv::voice::clear_chain {
namespace {

using test::noise;

// An uneven response, so that a misplaced or missing block changes the result.
std::vector<float> tilt() {
  std::vector<double> f{0, 0.01, 0.1, 1}, g{0.5, 1, 1.5, 0.7};
  return designFIR(4097, f, g);
}

std::vector<float> filtered(std::span<const float> x, std::span<const float> taps, int64_t length,
                            const std::vector<int64_t>& sizes) {
  StreamingFIR fir(taps, length);
  return test::streamed(
      x, sizes, [&](std::span<const float> p) { return fir.push(p); }, [&] { return fir.finish(); });
}

TEST(StreamingFIR, SizesFor4097Taps) {
  std::vector<float> taps = tilt();
  StreamingFIR fir(taps, 1000);
  // A block is the transform size less the taps' overlap: 32768 - 4096 = 28672. The delay is half
  // of 4096.
  EXPECT_EQ(fir.transformSize(), 32768);
  EXPECT_EQ(fir.blockLength(), 28672);
  EXPECT_EQ(fir.delay(), 2048);
}

TEST(StreamingFIR, EverySplitEqualsConvolveFFTBitForBit) {
  const int64_t n = 100000;
  std::vector<float> x = noise(n, 1), taps = tilt();
  const std::vector<float> expected = convolveFFT(x, taps);
  // pieceSizes starts with 1, 300, 4096 and 5603; the last split straddles
  // the 28 672-sample blocks.
  std::vector<std::vector<int64_t>> splits = {{n}, test::pieceSizes(n, 1), test::pieceSizes(n, 2),
                                              {28671, 1, 28672, 42656}};
  for (size_t s = 0; s < splits.size(); ++s) {
    std::vector<float> y = filtered(x, taps, n, splits[s]);
    ASSERT_EQ(y.size(), static_cast<size_t>(n));
    for (int64_t t = 0; t < n; ++t) ASSERT_EQ(y[t], expected[t]) << s << " " << t;
  }
}

TEST(StreamingFIR, OneTapIsTheIdentity) {
  std::vector<float> one{1.0f}, x = noise(5000, 2);
  StreamingFIR fir(one, 5000);
  // With a single tap there is no overlap, so the block is as long as the transform. The
  // transforms still round, hence the tolerance below.
  EXPECT_EQ(fir.transformSize(), 4);
  EXPECT_EQ(fir.blockLength(), 4);
  EXPECT_EQ(fir.delay(), 0);
  std::vector<float> y = filtered(x, one, 5000, test::pieceSizes(5000));
  ASSERT_EQ(y.size(), x.size());
  for (size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(y[t], x[t], 1e-7) << t;
}

TEST(StreamingFIR, ShortSignalComesOutOnFinish) {
  std::vector<float> taps = tilt(), x = noise(1000, 3);
  StreamingFIR fir(taps, 1000);
  // 1000 samples do not fill a block of 28 672, so nothing is ready before finish().
  EXPECT_TRUE(fir.push(x).empty());
  std::vector<float> y = fir.finish();
  ASSERT_EQ(y.size(), 1000u);
  std::vector<float> expected = convolveFFT(x, taps);
  for (size_t t = 0; t < y.size(); ++t) ASSERT_EQ(y[t], expected[t]) << t;
}

TEST(StreamingFIR, SignalShorterThanPromisedIsCompletedWithItsTailAndZeros) {
  std::vector<float> taps = tilt(), x = noise(30000, 4);
  std::vector<float> padded = x;
  padded.resize(50000, 0.0f);
  std::vector<float> y = filtered(x, taps, 50000, test::pieceSizes(30000));
  ASSERT_EQ(y.size(), 50000u);
  // The whole-signal form transforms the zeros too, so it holds rounding
  // noise where the stream has exact zeros.
  std::vector<float> expected = convolveFFT(padded, taps);
  for (size_t t = 0; t < y.size(); ++t) ASSERT_NEAR(y[t], expected[t], 1e-6) << t;
  EXPECT_NE(y[30000 + 1000], 0.0f);  // the filter's tail
  // An output draws on input at most 2048 samples away. The last input is sample 29999, so sample
  // 31000 is still within reach and 32049 is not.
  for (size_t t = 30000 + 2049; t < y.size(); ++t) ASSERT_EQ(y[t], 0.0f) << t;
}

}  // namespace
}  // namespace nrv::voice::clear_chain
