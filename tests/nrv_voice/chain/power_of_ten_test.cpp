#include "nrv_voice/chain/power_of_ten.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace nrv::voice::clear_chain {
namespace {

// Gains over the chain's range and beyond, and samples of every size: the
// same floats as pow, bit for bit.
TEST(PowerOfTen, ScaledSamplesAndRoundedPowersAreThoseOfPow) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> exponent(-5.0, 5.0);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  for (int i = 0; i < 300000; ++i) {
    const double e = exponent(random);
    const float x = sample(random) * std::ldexp(1.0f, -(i % 40));
    PowerOfTen power(e);
    ASSERT_EQ(power.scale(x), static_cast<float>(std::pow(10.0, e) * static_cast<double>(x))) << e << " " << x;
    ASSERT_EQ(power.rounded(), static_cast<float>(std::pow(10.0, e))) << e;
  }
}

// Powers that land next to a float rounding boundary take pow's own bits;
// the special values pass through as pow's products do.
TEST(PowerOfTen, NearABoundaryAndSpecialValues) {
  for (double target : {1.0 + 0x1p-24, 2.0 - 0x1p-24, 10.0 + 0x1p-21, 0.5 + 0x1p-26}) {
    const double e = std::log10(target);
    EXPECT_EQ(PowerOfTen(e).rounded(), static_cast<float>(std::pow(10.0, e))) << target;
    EXPECT_EQ(PowerOfTen(e).scale(1.0f), static_cast<float>(std::pow(10.0, e))) << target;
  }
  PowerOfTen power(0.3);
  EXPECT_TRUE(std::isnan(power.scale(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(power.scale(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::signbit(power.scale(-0.0f)));
  EXPECT_EQ(PowerOfTen(0.0).scale(0.123f), 0.123f);
}

}  // namespace
}  // namespace nrv::voice::clear_chain
