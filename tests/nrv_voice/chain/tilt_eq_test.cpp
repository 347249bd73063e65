/*
 * Checks the way from band energies to a tilt filter: the measured spectrum is compared with a
 * target, the corrections are limited, a straight line is fitted over the bands, and a share of
 * its slope becomes a gain per band and a set of filter taps. Most of the equaliser tests build
 * energies from the target itself plus a known offset, so the expected slope can be worked out by
 * hand. The last two tests cover the measuring side, from one spectrum and from signal sources.
 * Levels hold one value per frame and energies 25 per frame, frame after frame.
 */
#include "nrv_voice/chain/tilt_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "nrv_voice/chain/filters.h"
#include "tests/nrv_voice/chain/noise_sources.h"

namespace nrv::voice::clear_chain {
namespace {

// Band energies of one frame whose band levels are levelDb[j].
std::vector<double> energiesOf(const std::vector<double>& levelDb) {
  // Inverse of 10 log10, so the level read back is the one put in: -20 dB becomes 0.01.
  std::vector<double> e;
  for (double l : levelDb) e.push_back(std::pow(10.0, l / 10.0));
  return e;
}

// The offset is measured minus target, so a larger one asks for more cut in that band.
std::vector<double> targetShifted(std::function<double(int)> offset) {
  std::vector<double> levels;
  for (int j = 0; j < kBandCount; ++j) levels.push_back(targetSpectrumDb()[j] + offset(j));
  return levels;
}

TEST(TiltEqualiser, TargetShapeGivesNoTiltAndAUnitImpulse) {
  const std::vector<float> frameLevels = {-20.0f};
  // An equal offset in all bands changes loudness and not shape: the fitted slope is zero, and the
  // filter is a lone 1 at tap 2048, the middle of 4097.
  Tilt tilt = tiltEqualiser(frameLevels, energiesOf(targetShifted([](int) { return -30.0; })), kBandCount,
                            30, 0.7);
  ASSERT_EQ(tilt.tiltDb.size(), 25u);
  for (double t : tilt.tiltDb) EXPECT_NEAR(t, 0.0, 1e-12);
  ASSERT_TRUE(tilt.taps.has_value());
  ASSERT_EQ(tilt.taps->size(), 4097u);
  for (int i = 0; i < 4097; ++i) ASSERT_NEAR((*tilt.taps)[i], i == 2048 ? 1.0 : 0.0, 1e-6) << i;
}

TEST(TiltEqualiser, LinearCorrectionsGiveSeventyPercentOfTheSlope) {
  // Corrections 2 + 0.5 (j - 12): from -4 to 8 dB, inside the limits.
  const std::vector<float> frameLevels = {-20.0f};
  Tilt tilt = tiltEqualiser(frameLevels, energiesOf(targetShifted([](int j) { return -0.5 * j; })),
                            kBandCount, 30, 0.7);
  ASSERT_EQ(tilt.tiltDb.size(), 25u);
  // The line turns about band 12, whose gain is exactly zero. Half a dB per band times the 0.7
  // share gives 0.35 dB per band, so band 24 gets +4.2 dB.
  for (int j = 0; j < kBandCount; ++j) EXPECT_NEAR(tilt.tiltDb[j], 0.7 * 0.5 * (j - 12), 1e-9) << j;
  EXPECT_EQ(tilt.tiltDb[12], 0.0);
  // The filter follows the tilt between the bands: its response in dB.
  auto responseDb = [&](double hz) {
    // Evaluates the transform of the taps at one frequency for a rate of 48000 Hz. Taking the
    // power drops the phase that comes from the filter's delay.
    double re = 0, im = 0;
    for (int i = 0; i < 4097; ++i) {
      re += (*tilt.taps)[i] * std::cos(2 * std::numbers::pi * hz / 48000 * i);
      im -= (*tilt.taps)[i] * std::sin(2 * std::numbers::pi * hz / 48000 * i);
    }
    return 10 * std::log10(re * re + im * im);
  };
  EXPECT_NEAR(responseDb(1000), 0.0, 0.1);
  // 125 Hz is three octaves below 1000 Hz, which is nine bands of a third octave: 0.35 * -9 =
  // -3.15 dB.
  EXPECT_NEAR(responseDb(125), 0.35 * (3 - 12), 0.1);
  EXPECT_NEAR(responseDb(8000), 0.35 * (21 - 12), 0.1);
}

TEST(BandCorrection, LimitsAndLength) {
  const std::vector<double> target = {0, 0, 0, 5};
  const std::vector<double> measured = {-20, 20, 1};
  // Target minus measured gives 20, -20 and -1; the first two stop at +12 and -15. The fourth
  // target has no measurement and gives no entry.
  EXPECT_EQ(bandCorrection(target, measured), (std::vector<double>{12, -15, -1}));
}

TEST(TiltEqualiser, CorrectionsAreLimitedBeforeTheFit) {
  // Band 0 would need +22 dB and band 24 -22 dB; they count as +12 and -15.
  auto offset = [](int j) { return j == 0 ? -20.0 : j == 24 ? 24.0 : 0.0; };
  const std::vector<float> frameLevels = {-20.0f};
  Tilt tilt = tiltEqualiser(frameLevels, energiesOf(targetShifted(offset)), kBandCount, 30, 0.7);
  std::vector<double> w(kBandCount, 2.0);
  w[0] = 12.0;
  w[24] = -15.0;
  // Least-squares slope over the band index. The equal bands cancel about band 12, which leaves
  // the two limited ones: cov = -12 * 12 + 12 * -15 = -324 and var = 1300, so the tilt falls by
  // about 0.174 dB per band.
  double cov = 0, var = 0, wMean = 0;
  for (double v : w) wMean += v / kBandCount;
  for (int j = 0; j < kBandCount; ++j) {
    cov += (j - 12.0) * (w[j] - wMean);
    var += (j - 12.0) * (j - 12.0);
  }
  for (int j = 0; j < kBandCount; ++j) EXPECT_NEAR(tilt.tiltDb[j], 0.7 * cov / var * (j - 12), 1e-9) << j;
}

TEST(TiltEqualiser, FramesExactly30DbUnderTheLoudestAreLeftOut) {
  // Frame 0 has the target's shape; frame 1 a strong high boost.
  std::vector<double> energies = energiesOf(targetShifted([](int) { return 0.0; }));
  const std::vector<double> boosted = energiesOf(targetShifted([](int j) { return 2.0 * j; }));
  energies.insert(energies.end(), boosted.begin(), boosted.end());
  // Both calls get the same energies and differ just in the second frame's level. -30 is outside
  // the range and -29.99 inside, where the rising boost pulls the line down.
  const std::vector<float> out = {0.0f, -30.0f}, in = {0.0f, -29.99f};
  for (double t : tiltEqualiser(out, energies, kBandCount, 30, 0.7).tiltDb) EXPECT_NEAR(t, 0.0, 1e-12);
  EXPECT_LT(tiltEqualiser(in, energies, kBandCount, 30, 0.7).tiltDb[24], -1.0);
}

TEST(TiltEqualiser, NoLoudFrameGivesNoFilter) {
  // Levels that are all NaN offer no loudest frame to measure from, so they end like an empty
  // list.
  for (const std::vector<float>& levels : {std::vector<float>{}, std::vector<float>{NAN, NAN}}) {
    Tilt tilt = tiltEqualiser(levels, std::vector<double>(levels.size() * 25, 1.0), kBandCount, 30, 0.7);
    EXPECT_FALSE(tilt.taps.has_value());
    EXPECT_TRUE(tilt.tiltDb.empty());
  }
}

TEST(TiltEqualiser, SilentBandMeasuresMinus200Db) {
  // Band 3 has no energy: -200 dB relative, its correction is limited to +12.
  std::vector<double> energies = energiesOf(targetShifted([](int) { return 0.0; }));
  energies[3] = 0.0;
  auto offset = [](int j) { return j == 3 ? -10.0 : 0.0; };
  const std::vector<float> frameLevels = {-20.0f};
  // The tilts can agree only if both versions of band 3 reach the same limited correction: 10 dB
  // too low counts as much as no energy.
  Tilt silent = tiltEqualiser(frameLevels, energies, kBandCount, 30, 0.7);
  Tilt lower = tiltEqualiser(frameLevels, energiesOf(targetShifted(offset)), kBandCount, 30, 0.7);
  for (int j = 0; j < kBandCount; ++j) EXPECT_NEAR(silent.tiltDb[j], lower.tiltDb[j], 1e-9);
}

TEST(BandFrame, LevelsAndBandEnergiesOfOneFrame) {
  Spectrogram spectrogram(4096);
  const std::vector<BinRange> bands = bandBins(spectrogram);
  ASSERT_EQ(bands.size(), 25u);
  EXPECT_EQ(bands[12], spectrogram.bins(1000 / 1.122462048309373, 1000 * 1.122462048309373));
  std::vector<float> re(2049, 0.0f), im(2049, 0.0f);
  // 3 and 4 give a power of 25 in band 12. The 1 in the last bin lies outside that band but counts
  // in the frame level, hence 26.
  re[bands[12].lower] = 3.0f;
  im[bands[12].lower] = 4.0f;
  re[2048] = 1.0f;
  BandMeasurements m;
  bandFrame(re, im, bands, m);
  ASSERT_EQ(m.levels.size(), 1u);
  EXPECT_FLOAT_EQ(m.levels[0], static_cast<float>(10.0 * std::log10(26.0 + 1e-14)));
  ASSERT_EQ(m.energies.size(), 25u);
  EXPECT_EQ(m.energies[12], 25.0);
  EXPECT_EQ(m.energies[11], 0.0);
}

TEST(MeasureBands, EqualsTheWholeSpectrogramOfTheSourceSignal) {
  const int64_t n = 150000;
  const test::NoiseSources in(n, 2);
  std::vector<double> fractions;
  BandMeasurements m = measureBands(in.sources, in.fill, n, [&](double p) { fractions.push_back(p); });
  EXPECT_EQ(fractions.size(), 3u);
  // Measuring ends its progress reports at one half, not at 1.
  EXPECT_EQ(fractions.back(), 0.5);

  // The reference takes the signal as one block. It has to add the powers in the same order and
  // precision, because the vectors are compared exactly.
  SourceBlocks blocks(in.sources);
  std::vector<float> signal = blocks.next(0, n);
  Spectrogram spectrogram(4096);
  const std::vector<BinRange> bands = bandBins(spectrogram);
  std::vector<float> power(2049);
  BandMeasurements expected;
  spectrogram.forEachPower(signal, power, [&](int64_t, std::span<const float> p) {
    double total = 0.0;
    for (float v : p) total += v;
    expected.levels.push_back(static_cast<float>(10.0 * std::log10(total + 1e-14)));
    for (const BinRange& b : bands) {
      double sum = 0.0;
      for (int k = b.lower; k < b.upper; ++k) sum += p[k];
      expected.energies.push_back(sum);
    }
  });
  EXPECT_EQ(m.levels, expected.levels);
  EXPECT_EQ(m.energies, expected.energies);
}

}  // namespace
}  // namespace nrv::voice::clear_chain
