// How the lab check judges one signal against another: Pearson's correlation
// over the common length, the lag that best aligns two signals, and a
// comparison that aligns them and reports per-band level differences.
//
// All three are pure functions of 48 kHz mono samples. The first signal is
// the reference side: its level chooses the frames that count, and a band
// difference is positive where the second signal is louder.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/json_writer.h"

namespace nrv::voice {

// Bands of the comparison in hertz, lower edge included, upper excluded.
struct CompareBand {
  double from = 0;
  double to = 0;
};
inline constexpr std::array<CompareBand, 10> kCompareBands = {{{63, 125},
                                                               {125, 250},
                                                               {250, 500},
                                                               {500, 1000},
                                                               {1000, 2000},
                                                               {2000, 4000},
                                                               {4000, 6000},
                                                               {6000, 8000},
                                                               {8000, 12000},
                                                               {12000, 16000}}};
// The lag search looks at most at the first 10 s of each signal.
inline constexpr int64_t kLagSearchSamples = 480000;
// Frames more than this far below a's loudest frame do not count.
inline constexpr double kCompareRangeDb = 30.0;

struct SignalComparison {
  int64_t lag = 0;                    // samples by which a lags b (positive: a's content comes later)
  std::array<double, 10> bandsDb{};   // level of b minus level of a per band, rounded to 0.01
  double maxAbsDb63HzTo12kHz = 0;     // largest |band difference| over bands 0 to 8, rounded to 0.01
  double correlation = 0;             // of the aligned signals, not rounded
};

// Pearson's coefficient of the first min(a.size(), b.size()) samples, in
// 64-bit. 0 for fewer than 2 common samples and whenever the quotient is not
// a number (a constant signal gives 0/0), so a check line never holds a NaN.
double correlation(std::span<const float> a, std::span<const float> b);

// The lag that maximises the circular cross-correlation |sum_j a[j + k] b[j]|
// of the first min(n, 480 000) samples, zero-padded to twice that length
// (at least 4 points): the lowest such k, taken as negative past half the
// transform. 0 when either signal is empty.
int64_t signalLag(std::span<const float> a, std::span<const float> b);

// Aligns b to a by signalLag (dropping the lead of the later one), then over
// the common length compares the band levels (2048-point spectrogram) of the
// frames within 30 dB of a's loudest, and correlates the aligned signals.
SignalComparison compareSignals(std::span<const float> a, std::span<const float> b);

// {"bandsDb","correlation","lag","maxAbsDb63HzTo12kHz"}.
json::Object comparisonJSON(const SignalComparison& comparison);

// x * 10^decimals rounded to the nearest integer (halves away from zero),
// divided by 10^decimals; never -0.
double roundTo(double x, int decimals);

}  // namespace nrv::voice
