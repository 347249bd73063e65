#include "nrv_voice/dsp/normal_noise.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nrv::voice
