/*
 * Checks that a short-time Fourier transform fed in pieces gives the samples and band energies
 * that a Spectrogram computes from the whole signal. A frame body gets the spectrum with its frame
 * index and may change it in place; push returns the samples that have become final, and finish
 * completes the frames still open and returns the rest. Most comparisons are bit for bit, so the
 * reference gains and sums have to be computed in the same order and precision as the streamed
 * ones. The length is fixed when the stream is made, and finish has to follow the last push.
 */
#include "nrv_voice/chain/streaming_stft.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/nrv_voice/chain/pieces.h"
#include "tests/nrv_voice/test_signals.h"

namespace nrv::voice::clear_chain {
namespace {

using test::noise;

// A per-frame gain that changes from frame to frame, in dB.
double frameDbOf(int64_t frame) { return -12.0 * static_cast<double>((frame * 7) % 13) / 13.0; }

// Runs a fresh stream over x cut into the given sizes and joins what push and finish return. The
// length is passed apart from x, so a caller can push fewer or more samples than the stream was
// made for.
std::vector<float> streamedThrough(std::span<const float> x, int64_t length, const std::vector<int64_t>& sizes,
                                   FrameBody body, int nfft = 1024) {
  StreamingSTFT stft(nfft, length, true);
  return test::streamed(
      x, sizes, [&](std::span<const float> p) { return stft.push(p, body); },
      [&] { return stft.finish(body); });
}

TEST(StreamingSTFT, EverySplitEqualsApplyBitForBit) {
  const int64_t n = 10000;
  std::vector<float> x = noise(n, 1);
  Spectrogram spectrogram(1024);
  // 513 is 1024 / 2 + 1, the bins of a real transform. A zero weight leaves a bin unchanged
  // whatever the frame's gain; a weight of 1 in bins 107 to 191 applies the full gain there.
  std::vector<double> zero(513, 0.0), band(513, 0.0);
  for (int k = 107; k < 192; ++k) band[k] = 1.0;
  std::vector<double> frameDb(spectrogram.frameCount(n));
  for (size_t l = 0; l < frameDb.size(); ++l) frameDb[l] = frameDbOf(static_cast<int64_t>(l));
  const std::vector<float> identity = spectrogram.apply(x, zero, frameDb);
  const std::vector<float> cut = spectrogram.apply(x, band, frameDb);

  auto nothing = [](int64_t, std::span<float>, std::span<float>) {};
  auto gains = [](int64_t j, std::span<float> re, std::span<float> im) {
    // The gain is worked out in double and rounded to float once, to match apply exactly. Frame 1
    // gets -12 * 7 / 13 = -6.46 dB, a factor of about 0.475.
    float g = static_cast<float>(std::pow(10.0, frameDbOf(j) / 20.0));
    for (int k = 107; k < 192; ++k) {
      re[k] *= g;
      im[k] *= g;
    }
  };
  // The sizes in a split add up to n; the last split pushes one sample at a time.
  std::vector<std::vector<int64_t>> splits = {{n}, {1, 300, 4096, 5603}, test::pieceSizes(n, 1),
                                              test::pieceSizes(n, 2), std::vector<int64_t>(n, 1)};
  for (size_t s = 0; s < splits.size(); ++s) {
    std::vector<float> same = streamedThrough(x, n, splits[s], nothing);
    std::vector<float> lower = streamedThrough(x, n, splits[s], gains);
    ASSERT_EQ(same.size(), static_cast<size_t>(n));
    ASSERT_EQ(lower.size(), static_cast<size_t>(n));
    for (int64_t t = 0; t < n; ++t) {
      ASSERT_EQ(same[t], identity[t]) << s << " " << t;
      ASSERT_NEAR(same[t], x[t], 1e-6) << s << " " << t;
      ASSERT_EQ(lower[t], cut[t]) << s << " " << t;
    }
  }
}

TEST(StreamingSTFT, ReleasesWhatNoLaterFrameChanges) {
  StreamingSTFT stft(1024, 10000, true);
  std::vector<int64_t> seen;
  auto body = [&](int64_t j, std::span<float>, std::span<float>) { seen.push_back(j); };
  std::vector<float> x = noise(2048, 2);
  // Frames are 256 samples apart and reach 512 to each side of their centre. Frame 6 is centred on
  // 1536 and ends at 2048, so it is complete; frame 7 starts at 1280, so the samples before that
  // are final.
  EXPECT_EQ(stft.push(x, body).size(), 1280u);
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(stft.push({}, body).empty());  // an empty push only re-checks
  EXPECT_EQ(stft.push(std::vector<float>(255, 0.0f), body).size(), 0u);
  // Frame 7 ends at 2304 = 2048 + 255 + 1, so this single sample completes it and frees the 256
  // samples before the start of frame 8.
  EXPECT_EQ(stft.push(std::vector<float>(1, 0.0f), body).size(), 256u);
}

TEST(StreamingSTFT, EmptySignalHasOneFrameAndNoOutput) {
  StreamingSTFT stft(1024, 0, true);
  EXPECT_EQ(stft.frames(), 1);
  int calls = 0;
  auto body = [&](int64_t j, std::span<float> re, std::span<float> im) {
    EXPECT_EQ(j, 0);
    for (size_t k = 0; k < re.size(); ++k) EXPECT_EQ(re[k] * re[k] + im[k] * im[k], 0.0f);
    ++calls;
  };
  // Nothing was pushed, so finish alone has to run the body on the one frame.
  EXPECT_TRUE(stft.finish(body).empty());
  EXPECT_EQ(calls, 1);
}

TEST(StreamingSTFT, MissingInputIsComputedFromZeros) {
  const int64_t n = 10000;
  std::vector<float> x = noise(n, 3), padded = x;
  std::fill(padded.begin() + n / 2, padded.end(), 0.0f);
  Spectrogram spectrogram(1024);
  std::vector<double> zero(513, 0.0), frameDb(spectrogram.frameCount(n), 0.0);
  std::vector<float> expected = spectrogram.apply(padded, zero, frameDb);
  auto nothing = [](int64_t, std::span<float>, std::span<float>) {};
  // Only half is pushed; then also more than the length (ignored past it).
  std::vector<float> half = streamedThrough(std::span(x).first(n / 2), n, {n / 2}, nothing);
  ASSERT_EQ(half.size(), static_cast<size_t>(n));
  for (int64_t t = 0; t < n; ++t) ASSERT_EQ(half[t], expected[t]) << t;

  // The comparison with x needs noise of one seed to begin with the same samples at both lengths.
  std::vector<float> longer = noise(n + 3000, 3);
  std::vector<float> over = streamedThrough(longer, n, {n + 3000}, nothing);
  std::vector<float> whole = spectrogram.apply(x, zero, frameDb);
  ASSERT_EQ(over.size(), static_cast<size_t>(n));
  for (int64_t t = 0; t < n; ++t) ASSERT_EQ(over[t], whole[t]) << t;
}

TEST(StreamingSTFT, BandEnergiesHoldOneValuePerFrameForAnySplit) {
  const int64_t n = 30000;
  std::vector<float> x = noise(n, 4);
  Spectrogram spectrogram(1024);
  BinRange high = spectrogram.bins(5000, 10000), mid = spectrogram.bins(300, 3000);
  std::vector<double> expectedHigh, expectedMid;
  std::vector<float> power(513);
  spectrogram.forEachPower(x, power, [&](int64_t, std::span<const float> p) {
    // Bins are added in double in ascending order, up to but not including upper. Another order
    // could change the last bits and break the exact comparison below.
    double h = 0, m = 0;
    for (int k = high.lower; k < high.upper; ++k) h += p[k];
    for (int k = mid.lower; k < mid.upper; ++k) m += p[k];
    expectedHigh.push_back(h);
    expectedMid.push_back(m);
  });
  for (uint32_t seed : {1u, 5u}) {
    StreamingSTFT stft(1024, n, false);
    std::vector<double> sumsHigh, sumsMid;
    int64_t at = 0;
    for (int64_t size : test::pieceSizes(n, seed)) {
      stft.pushBands(std::span(x).subspan(static_cast<size_t>(at), static_cast<size_t>(size)), high, mid,
                     sumsHigh, sumsMid);
      at += size;
    }
    stft.finishBands(high, mid, sumsHigh, sumsMid);
    EXPECT_EQ(static_cast<int64_t>(sumsHigh.size()), stft.frames());
    EXPECT_EQ(sumsHigh, expectedHigh);
    EXPECT_EQ(sumsMid, expectedMid);
  }
}

}  // namespace
}  // namespace nrv::voice::clear_chain
