/*
 * Checks the signal tools of the chain: recursive filters, FIR design and convolution, moving
 * sums, percentiles and the widening of flags. The recursive filters keep two state values between
 * calls, so they are tested for giving the same bits in pieces as in one run. The windowed tools
 * return as many values as they are given, and the tests pin down how a window is centred, above
 * all for even widths, and what happens at the ends and on empty input.
 */
#include "nrv_voice/chain/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/nrv_voice/chain/pieces.h"
#include "tests/nrv_voice/test_signals.h"

namespace nrv::voice::clear_chain {
namespace {

using test::noise;

TEST(Biquad, ProcessingInPiecesEqualsTheWholeSignalBitForBit) {
  std::vector<float> x = noise(60000, 2);
  for (Biquad design : {Biquad::highPass70(), Biquad::peaking(4000, 0.3, -3)}) {
    std::vector<float> whole = x;
    design.filter(whole);
    // Copied after filter() has run, which works because filter() leaves the state at zero.
    // process() then carries the state from piece to piece.
    Biquad running = design;
    std::vector<float> pieces = x;
    int64_t at = 0;
    for (int64_t size : test::pieceSizes(60000)) {
      running.process(std::span(pieces).subspan(static_cast<size_t>(at), static_cast<size_t>(size)));
      at += size;
    }
    running.process({});  // an empty piece changes nothing
    for (size_t t = 0; t < x.size(); ++t) ASSERT_EQ(pieces[t], whole[t]) << t;
  }
}

TEST(Biquad, InSeriesEqualsOneAfterTheOtherBitForBit) {
  std::vector<float> x = noise(20000, 4);
  Biquad a = Biquad::highPass70(), b = Biquad::peaking(4000, 0.3, -3);
  Biquad c = a, d = b;
  std::vector<float> apart = x, together = x;
  // Two calls, split at 7000, so the second has to go on from the state the first left behind.
  for (size_t at : {size_t{0}, size_t{7000}}) {
    const size_t size = at == 0 ? 7000 : x.size() - 7000;
    a.process(std::span(apart).subspan(at, size));
    b.process(std::span(apart).subspan(at, size));
    Biquad::processInSeries(c, d, std::span(together).subspan(at, size));
  }
  EXPECT_EQ(together, apart);
  // The states must match too, not only the samples, or the next block would drift apart.
  EXPECT_EQ(c.z1, a.z1);
  EXPECT_EQ(c.z2, a.z2);
  EXPECT_EQ(d.z1, b.z1);
  EXPECT_EQ(d.z2, b.z2);
}

TEST(Biquad, FilterStartsFromZeroStateEveryTime) {
  Biquad q = Biquad::peaking(4000, 0.3, -3);
  std::vector<float> a = noise(100, 3), b = a;
  q.filter(a);
  // If the first call had left its state behind, the second would begin with its tail and give
  // other samples for the same input.
  q.filter(b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(q.z1, 0.0);
  EXPECT_EQ(q.z2, 0.0);
}

TEST(Biquad, Designs) {
  Biquad unity = Biquad::peaking(4000, 0.3, 0);
  // At 0 dB the numerator equals the denominator, so the filter passes the signal through
  // unchanged.
  EXPECT_EQ(unity.b0, 1.0);
  EXPECT_EQ(unity.b1, unity.a1);
  EXPECT_EQ(unity.b2, unity.a2);

  // The dip: -3 dB at its centre, nothing at 100 Hz.
  auto gainAt = [](Biquad q, double hz) {
    std::vector<float> x(48000);
    for (size_t t = 0; t < x.size(); ++t) x[t] = static_cast<float>(std::sin(2 * M_PI * hz * t / 48000));
    q.filter(x);
    double peak = 0;
    // Looks at the second half only, after the filter has settled. The input has amplitude 1, so
    // the peak is the gain itself.
    for (size_t t = 24000; t < x.size(); ++t) peak = std::max(peak, double(std::fabs(x[t])));
    return 20 * std::log10(peak);
  };
  EXPECT_NEAR(gainAt(Biquad::peaking(4000, 0.3, -3), 4000), -3.0, 0.01);
  EXPECT_NEAR(gainAt(Biquad::peaking(4000, 0.3, -3), 100), 0.0, 0.01);
  EXPECT_NEAR(gainAt(Biquad::highPass70(), 70), -3.0, 0.05);
  EXPECT_NEAR(gainAt(Biquad::highPass70(), 1000), 0.0, 0.01);
}

TEST(DesignFIR, FlatDesignIsADelayedImpulse) {
  // The breakpoints are fractions of Nyquist, each with its gain, so this asks for a gain of 1
  // everywhere. The impulse sits at the middle tap, (5 - 1) / 2 = 2.
  std::vector<double> f{0, 1}, g{1, 1};
  std::vector<float> h = designFIR(5, f, g);
  ASSERT_EQ(h.size(), 5u);
  EXPECT_NEAR(h[2], 1.0f, 1e-6);
  for (int i : {0, 1, 3, 4}) EXPECT_NEAR(h[i], 0.0f, 1e-6) << i;
}

TEST(DesignFIR, FollowsTheBreakpoints) {
  // Low-pass: 1 up to 0.2 of Nyquist, 0 from 0.3 on.
  std::vector<double> f{0, 0.2, 0.3, 1}, g{1, 1, 0, 0};
  std::vector<float> h = designFIR(257, f, g);
  // Sums the taps against a cosine and a sine at the given fraction of Nyquist. hypot drops the
  // phase, which here is only the delay of the centred filter.
  auto response = [&](double fraction) {
    double re = 0, im = 0;
    for (size_t i = 0; i < h.size(); ++i) {
      re += h[i] * std::cos(M_PI * fraction * i);
      im -= h[i] * std::sin(M_PI * fraction * i);
    }
    return std::hypot(re, im);
  };
  EXPECT_NEAR(response(0.05), 1.0, 0.01);
  // Halfway between the breakpoints 0.2 and 0.3 the gain runs in a straight line from 1 to 0,
  // hence 0.5.
  EXPECT_NEAR(response(0.25), 0.5, 0.05);
  EXPECT_LT(response(0.6), 0.01);
  // Linear phase: symmetric taps.
  for (size_t i = 0; i < h.size(); ++i) EXPECT_NEAR(h[i], h[h.size() - 1 - i], 1e-6) << i;
}

TEST(ConvolveFFT, ImpulseReturnsTheCentredFilter) {
  std::vector<float> taps = noise(4097, 5);
  std::vector<float> x(10000, 0.0f);
  x[100] = 1.0f;
  std::vector<float> y = convolveFFT(x, taps);
  ASSERT_EQ(y.size(), x.size());
  // Output t = taps[t + 2048 - 100].
  for (int t = 0; t < 10000; ++t) {
    // The first output is taps[1948], since the taps before it fall ahead of the signal. From t =
    // 2149 on the filter has passed and only zeros remain.
    float expected = (t + 1948 < 4097) ? taps[t + 1948] : 0.0f;
    ASSERT_NEAR(y[t], expected, 1e-5) << t;
  }
  EXPECT_TRUE(convolveFFT({}, taps).empty());
}

TEST(ConvolveFFT, AgreesWithDirectConvolution) {
  // Covers a single tap and both odd and even lengths, because an even filter has no middle tap
  // and both methods must shift it alike.
  for (int taps : {1, 2, 7, 64}) {
    std::vector<float> h = noise(taps, 6), x = noise(3000, 7);
    std::vector<double> hd(h.begin(), h.end()), xd(x.begin(), x.end());
    std::vector<double> direct = convolveSame(xd, hd);
    std::vector<float> fast = convolveFFT(x, h);
    ASSERT_EQ(fast.size(), x.size());
    for (size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(fast[t], direct[t], 1e-5) << taps << " " << t;
  }
  std::vector<float> one{1.0f}, x = noise(500, 8);
  std::vector<float> same = convolveFFT(x, one);
  for (size_t t = 0; t < x.size(); ++t) EXPECT_NEAR(same[t], x[t], 1e-7);
}

TEST(ConvolveSame, CentresTheKernel) {
  // At the ends the missing neighbours count as zero: the first value is 2 + 10 * 1 = 12 and the
  // last 10 * 5 + 100 * 4 = 450.
  std::vector<double> x{1, 2, 3, 4, 5}, kernel{1, 10, 100};
  // y[i] = x[i+1] + 10 x[i] + 100 x[i-1].
  EXPECT_EQ(convolveSame(x, kernel), (std::vector<double>{12, 123, 234, 345, 450}));
  std::vector<double> even{1, 10};  // (K - 1) / 2 = 0: y[i] = x[i] + 10 x[i-1]
  EXPECT_EQ(convolveSame(x, even), (std::vector<double>{1, 12, 23, 34, 45}));
  EXPECT_TRUE(convolveSame({}, kernel).empty());
}

TEST(MovingMean, SumsOverTheCutWindow) {
  std::vector<double> ones{1, 1, 1, 1};
  // The third argument is a plain factor on the sum. At the ends the window is cut short but the
  // factor stays, so the outer values are 2 and not 3.
  EXPECT_EQ(movingMean(ones, 3, 1.0), (std::vector<double>{2, 3, 3, 2}));
  // A window of 2 takes in the position itself and the one before it, so the first value has a
  // single term: 1 * 0.5.
  EXPECT_EQ(movingMean(ones, 2, 0.5), (std::vector<double>{0.5, 1, 1, 1}));
  std::vector<double> x{1, 2, 3, 4, 5};
  EXPECT_EQ(movingMean(x, 1, 1.0), x);
  EXPECT_TRUE(movingMean({}, 480, 1.0 / 480).empty());
}

TEST(Percentile, InterpolatesBetweenOrderStatistics) {
  std::vector<float> four{1, 2, 3, 4}, one{7}, three{1, 5, 9};
  // The rank is p / 100 * (n - 1). For four values at 50 that is 1.5, halfway between 2 and 3.
  EXPECT_EQ(percentile(four, 50), 2.5f);
  EXPECT_EQ(percentile(one, 50), 7.0f);
  EXPECT_EQ(percentile(three, 50), 5.0f);
  EXPECT_EQ(percentile(four, 0), 1.0f);
  EXPECT_EQ(percentile(four, 100), 4.0f);
  // Rank 0.2 * 2 = 0.4, so 1 + 0.4 * (5 - 1) = 2.6.
  EXPECT_FLOAT_EQ(percentile(three, 20), 2.6f);
}

TEST(Percentile, NaNsSortLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v{3, nan, 1, 2, nan};
  // An ordinary sort with < is not valid on NaNs, as they compare false with everything. Putting
  // them last lets a caller cut them off and take the percentile of the real values.
  sortNaNLast(v);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 2.0f);
  EXPECT_EQ(v[2], 3.0f);
  EXPECT_TRUE(std::isnan(v[3]) && std::isnan(v[4]));
  EXPECT_EQ(percentile(std::span(v).first(3), 50), 2.0f);
}

TEST(Dilate, MarksEveryPositionWithAFlagInItsWindow) {
  std::vector<bool> flags{false, false, true, false, false};
  // With width 3 the flag at 2 reaches one position to each side. With width 2 it reaches only
  // forward, to 3, because a window covers its own position and the one before, as in movingMean.
  EXPECT_EQ(dilate(flags, 3), (std::vector<bool>{false, true, true, true, false}));
  EXPECT_EQ(dilate(flags, 2), (std::vector<bool>{false, false, true, true, false}));
  EXPECT_EQ(dilate(flags, 1), flags);
  EXPECT_TRUE(dilate({}, 57).empty());
}

}  // namespace
}  // namespace nrv::voice::clear_chain
