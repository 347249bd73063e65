/*
 * Checks a generator that filters seeded Gaussian noise into room tone and hands it out in pieces
 * of any size. Streams built from the same filter and noise state are compared with each other,
 * with a direct convolution and with the bare noise sequence. Skipping must keep the noise in
 * step, so that a skipped stretch affects no more than the filter's memory after it. The last test
 * covers the table of band centres.
 */
#include "nrv_voice/chain/room_tone_stream.h"

#include <gtest/gtest.h>

#include "tests/nrv_voice/chain/pieces.h"

namespace nrv::voice::clear_chain {
namespace {

std::vector<float> someFilter(int taps) {
  std::vector<float> f(static_cast<size_t>(taps));
  // The taps cycle through -1, 0 and 1 under a decay, so the filter is not symmetric and a
  // reversed or shifted convolution would show.
  for (int j = 0; j < taps; ++j) f[j] = 0.05f * static_cast<float>(std::exp(-j / 100.0) * ((j % 3) - 1));
  f[0] = 0.5f;
  return f;
}

TEST(RoomToneStream, CausalFilteredNoiseWhateverThePieces) {
  const std::vector<float> filter = someFilter(1024);
  room_tone::Stream whole(filter, NormalNoise(13));
  std::vector<float> expected = whole.next(20000);

  // The formula: sample t = sum_j filter[j] n(t - j).
  NormalNoise g(13);
  std::vector<double> n(20000);
  for (double& v : n) v = static_cast<float>(g.next());
  // These positions cover the start, where the sum has few terms because no noise precedes sample
  // 0, and 1023, the first sample to use all 1024 taps.
  for (int64_t t : {0, 1, 1023, 1024, 5000, 19999}) {
    double sum = 0;
    for (int64_t j = 0; j < 1024 && j <= t; ++j) sum += filter[j] * n[t - j];
    EXPECT_NEAR(expected[t], sum, 1e-5) << t;
  }

  room_tone::Stream pieces(filter, NormalNoise(13));
  std::vector<float> got;
  for (int64_t size : test::pieceSizes(20000)) {
    std::vector<float> part = pieces.next(size);
    ASSERT_EQ(part.size(), static_cast<size_t>(size));
    got.insert(got.end(), part.begin(), part.end());
    // Asking for nothing between the pieces must not move the stream on, or the comparison below
    // would fail.
    EXPECT_TRUE(pieces.next(0).empty());
  }
  ASSERT_EQ(got, expected);
}

TEST(RoomToneStream, ThousandThenThreeThousandEqualsFourThousand) {
  const std::vector<float> filter = someFilter(1024);
  room_tone::Stream once(filter, NormalNoise(13)), twice(filter, NormalNoise(13));
  std::vector<float> all = once.next(4000);
  std::vector<float> first = twice.next(1000), second = twice.next(3000);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, all);
}

TEST(RoomToneStream, OneTapFilterScalesTheGaussianSequence) {
  room_tone::Stream stream({0.25f}, NormalNoise(13));
  NormalNoise g(13);
  std::vector<float> got = stream.next(3);
  std::vector<float> more = stream.next(500);
  got.insert(got.end(), more.begin(), more.end());
  for (float v : got) ASSERT_NEAR(v, 0.25 * static_cast<float>(g.next()), 1e-6);
}

// A skipped stretch leaves out only the segments wholly inside it, and of
// those only the tail: from taps - 1 samples after it on, the stream is what
// it would have been, bit for bit. A stretch that covers no whole segment
// changes nothing.
TEST(RoomToneStream, SkippingChangesOnlyTheFilterLengthAfterWholeSegments) {
  const std::vector<float> filter = someFilter(1024);
  const int64_t segment = room_tone::Stream(filter, NormalNoise(13)).segment();
  for (int64_t skipped : {int64_t{100}, 2 * segment}) {
    room_tone::Stream made(filter, NormalNoise(13)), skipping(filter, NormalNoise(13));
    // Both streams first give one whole segment, so the skip starts on a segment boundary and 2 *
    // segment covers two whole ones.
    EXPECT_EQ(made.next(segment), skipping.next(segment));
    made.next(skipped);
    skipping.skip(skipped);
    const std::vector<float> expected = made.next(4000), got = skipping.next(4000);
    for (int64_t t = 1023; t < 4000; ++t) ASSERT_EQ(got[t], expected[t]) << skipped << " " << t;
    if (skipped < segment) {
      EXPECT_EQ(got, expected);
    } else {
      // Sample 1022 reaches back through the last tap to the final skipped noise value, 1022 -
      // 1023 = -1; one sample later nothing skipped is in reach.
      EXPECT_NE(got[1022], expected[1022]);
    }
  }
}

// A stream that starts with a spare value of its noise gives it first.
TEST(RoomToneStream, NoiseWithASpareStartsWithIt) {
  NormalNoise noise(13);
  noise.next();
  // The stream works on its own copy of the noise: the loop below reads the original on from the
  // same state and expects the same values.
  room_tone::Stream stream({1.0f}, noise);
  std::vector<float> got = stream.next(300);
  for (int64_t t = 0; t < 300; ++t) ASSERT_NEAR(got[t], static_cast<float>(noise.next()), 1e-6) << t;
}

TEST(BandCentres, TwentyFiveThirdOctaves) {
  const std::vector<double>& c = bandCentres();
  ASSERT_EQ(c.size(), 25u);
  // The centres are 62.5 * 2^(j/3): index 12 is four octaves up at 1000 and index 24 eight octaves
  // up at 16000.
  EXPECT_EQ(c[0], 62.5);
  EXPECT_EQ(c[12], 1000.0);
  EXPECT_EQ(c[24], 16000.0);
  EXPECT_NEAR(c[1], 78.7, 0.05);
  EXPECT_NEAR(c[13], 1259.9, 0.05);
  EXPECT_NEAR(c[23], 12699.2, 0.05);
  // Each call returns the same table, not a new one.
  EXPECT_EQ(&bandCentres(), &c);
}

}  // namespace
}  // namespace nrv::voice::clear_chain
