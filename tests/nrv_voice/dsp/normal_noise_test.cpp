#include "nrv_voice/dsp/normal_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nrv::voice {
namespace {

TEST(NormalNoise, FirstValuesOfSeedsOneAndZero) {
  NormalNoise one(1);
  EXPECT_NEAR(one.next(), 0.7532498774, 1e-9);
  EXPECT_NEAR(one.next(), -0.1387773991, 1e-9);
  EXPECT_NEAR(one.next(), -1.1963687801, 1e-9);
  EXPECT_NEAR(one.next(), 0.4369733796, 1e-9);
  NormalNoise zero(0);
  EXPECT_NEAR(zero.next(), 1.2786336028, 1e-9);
  EXPECT_NEAR(zero.next(), 0.2143405810, 1e-9);
}

TEST(NormalNoise, SeedStartsTheStateWithoutSpare) {
  NormalNoise g(13);
  EXPECT_EQ(g.state, 0x9e3779b97f4a7c15ULL + 13);
  EXPECT_FALSE(g.spare.has_value());
  g.next();
  ASSERT_TRUE(g.spare.has_value());
  EXPECT_EQ(g.state, 0x9e3779b97f4a7c15ULL * 3 + 13);  // two uniform steps per pair
  double spare = *g.spare;
  EXPECT_EQ(g.next(), spare);
  EXPECT_FALSE(g.spare.has_value());
}

TEST(NormalNoise, SameSeedSameSequenceAndCopiesContinueWithTheSpare) {
  NormalNoise a(42), b(42);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(a.next(), b.next());
  NormalNoise copy = a;  // after an odd number of values: the spare is pending
  for (int i = 0; i < 7; ++i) ASSERT_EQ(a.next(), copy.next());
}

TEST(NormalNoise, SkipLandsWhereThatManyValuesWouldHave) {
  for (int before : {0, 1, 2}) {
    for (uint64_t count : {0, 1, 2, 3, 4, 7, 1000}) {
      NormalNoise drawn(13), skipped(13);
      for (int i = 0; i < before; ++i) skipped.next();
      for (int i = 0; i < before; ++i) drawn.next();
      for (uint64_t i = 0; i < count; ++i) drawn.next();
      skipped.skip(count);
      EXPECT_EQ(skipped.state, drawn.state) << before << " " << count;
      EXPECT_EQ(skipped.spare, drawn.spare) << before << " " << count;
      for (int i = 0; i < 3; ++i) ASSERT_EQ(skipped.next(), drawn.next()) << before << " " << count;
    }
  }
}

// fill gives next()'s values up to the last bits, whatever the spare before
// and after, and leaves the generator where next() would.
TEST(NormalNoise, FillIsNextUpToTheLastBitsAndMovesOnTheSame) {
  for (int before : {0, 1}) {
    for (size_t count : {0, 1, 2, 7, 8, 9, 1001, 40000}) {
      NormalNoise drawn(13), filled(13);
      for (int i = 0; i < before; ++i) drawn.next(), filled.next();
      std::vector<float> values(count);
      filled.fill(values);
      for (size_t i = 0; i < count; ++i) {
        const float expected = static_cast<float>(drawn.next());
        ASSERT_NEAR(values[i], expected, 2e-6 * std::max(1.0f, std::fabs(expected)))
            << before << " " << count << " " << i;
      }
      EXPECT_EQ(filled.state, drawn.state) << before << " " << count;
      ASSERT_EQ(filled.spare.has_value(), drawn.spare.has_value()) << before << " " << count;
      if (filled.spare) {
        EXPECT_NEAR(*filled.spare, *drawn.spare, 1e-12);
      }
    }
  }
}

// Filling in pieces gives the same bits as one fill: each value depends only
// on the seed and its position.
TEST(NormalNoise, FillInPiecesEqualsOneFill) {
  NormalNoise whole(5), pieces(5);
  std::vector<float> all(10000), got;
  whole.fill(all);
  for (size_t size : {1, 3, 8, 13, 4000, 5975}) {
    std::vector<float> part(size);
    pieces.fill(part);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, all);
}

// The vector path and the plain one agree bit for bit, over every quadrant
// of the angle and uniforms near 0 and 1.
TEST(NormalNoise, FillVectorAndPlainPathsAgree) {
  for (uint64_t state : {uint64_t{0}, NormalNoise::kIncrement + 13, uint64_t{0xfedcba9876543210ULL}}) {
    std::vector<float> vector(2 * 50003), plain(2 * 50003);
    detail::normalPairs(state, 50003, vector.data(), true);
    detail::normalPairs(state, 50003, plain.data(), false);
    ASSERT_EQ(vector, plain) << state;
  }
}

}  // namespace
}  // namespace nrv::voice
