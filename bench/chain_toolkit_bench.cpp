// Throughput of the clean-up chain's toolkit blocks, in times real time at
// one thread, over one hour of 48 kHz audio (speech-like bursts of noise that
// now and then exceed the limiter's ceiling). Streamed blocks take the hour in
// pieces of 65 536 samples, as the chain feeds them; whole-array forms take it
// as sixty arrays of one minute. Freed memory is kept for reuse (no mmap, no
// trimming): on these machines the first touch of fresh pages costs about
// 10 ms per MB, which would otherwise swamp the whole-array forms.
//
//   OMP_NUM_THREADS=1 build/bench/chain_toolkit_bench [--minutes 60] [--runs 3]
//
// Prints the median of the runs for every block. The limiter and the
// spectrogram's apply must stay above 300 times real time.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "nrv_voice/chain/filters.h"
#include "nrv_voice/chain/limiter.h"
#include "nrv_voice/chain/room_tone_stream.h"
#include "nrv_voice/chain/spectrogram.h"
#include "bench/chain_bench_support.h"
#include "nrv_voice/dsp/normal_noise.h"

using namespace nrv::voice;
using namespace nrv::voice::bench;
using namespace nrv::voice::clear_chain;

namespace {


void asArrays(const std::vector<float>& x, int64_t total, const std::function<void(std::span<const float>)>& run) {
  for (int64_t at = 0; at < total; at += static_cast<int64_t>(x.size())) {
    run(std::span(x).first(static_cast<size_t>(std::min<int64_t>(total - at, x.size()))));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const BenchOptions options = parseBenchOptions(argc, argv, {});
  const double minutes = options.minutes;
  const int runs = options.runs;
  const int64_t total = static_cast<int64_t>(minutes * 60 * kRate);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const std::vector<float> x = source();

  std::vector<double> deEsserWeights(513, 0.0);
  for (int k = 75; k <= 266; ++k) deEsserWeights[k] = std::min(1.0, (k - 74) / 17.0);
  std::vector<float> roomFilter(1024);
  for (int j = 0; j < 1024; ++j) roomFilter[j] = 0.01f * static_cast<float>(std::exp(-j / 200.0));
  std::vector<double> flat{0, 1}, tilt{1, 0.5};
  const std::vector<float> taps = designFIR(4097, flat, tilt);

  const std::vector<Block> blocks = {
      {"StreamingLimiter push/finish",
       [&] {
         clear_chain::StreamingLimiter limiter(total);
         inPieces(x, total, [&](std::span<const float> p) { sink = limiter.push(p).back(); });
         limiter.finish();
       }},
      {"limit (whole array)",
       [&] { asArrays(x, total, [&](std::span<const float> a) { sink = limit(a, 0.977f, 2, 100).back(); }); }},
      {"Spectrogram(1024).apply",
       [&] {
         Spectrogram s(1024);
         asArrays(x, total, [&](std::span<const float> a) {
           std::vector<double> frameDb(s.frameCount(static_cast<int64_t>(a.size())));
           for (size_t l = 0; l < frameDb.size(); ++l) frameDb[l] = -8.0 * static_cast<double>(l % 50) / 50.0;
           sink = s.apply(a, deEsserWeights, frameDb).back();
         });
       }},
      {"Spectrogram(1024).forEachPower",
       [&] {
         Spectrogram s(1024);
         std::vector<float> power(513);
         asArrays(x, total, [&](std::span<const float> a) {
           double sum = 0;
           s.forEachPower(a, power, [&](int64_t, std::span<const float> p) { sum += p[150]; });
           sink = static_cast<float>(sum);
         });
       }},
      {"room_tone::Stream(1024 taps).next",
       [&] {
         clear_chain::room_tone::Stream stream(roomFilter, NormalNoise(13));
         for (int64_t at = 0; at < total; at += kPiece) sink = stream.next(std::min(kPiece, total - at)).back();
       }},
      {"Biquad high-pass + dip process",
       [&] {
         Biquad highPass = Biquad::highPass70(), dip = Biquad::peaking(4000, 0.3, -3);
         std::vector<float> piece;
         inPieces(x, total, [&](std::span<const float> p) {
           piece.assign(p.begin(), p.end());
           highPass.process(piece);
           dip.process(piece);
           sink = piece.back();
         });
       }},
      {"convolveFFT (4097 taps)",
       [&] { asArrays(x, total, [&](std::span<const float> a) { sink = convolveFFT(a, taps).back(); }); }},
      {"movingMean (480)",
       [&] {
         std::vector<double> wide(x.begin(), x.end());
         asArrays(x, total, [&](std::span<const float> a) {
           sink = static_cast<float>(movingMean(std::span(wide).first(a.size()), 480, 1.0 / 480).back());
         });
       }},
  };

  runBlocks(blocks, total, minutes, runs);
}
