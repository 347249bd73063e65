// Throughput of the clean-up chain's streaming blocks, in times real time at
// one thread, over one hour of 48 kHz audio fed in pieces of 65 536 samples
// as the chain feeds them (speech-like bursts of noise).
//
//   OMP_NUM_THREADS=1 build/bench/chain_streams_bench [--minutes 60] [--runs 3]
//
// Prints the median of the runs for every block. The streaming STFT at 1024
// with a body that changes gains and the 4097-tap FIR must stay above 300
// times real time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "nrv_voice/chain/dynamic_eq.h"
#include "nrv_voice/chain/filters.h"
#include "nrv_voice/chain/streaming_fir.h"
#include "nrv_voice/chain/streaming_stft.h"
#include "bench/chain_bench_support.h"
#include "nrv_voice/dsp/normal_noise.h"

using namespace nrv::voice;
using namespace nrv::voice::bench;
using namespace nrv::voice::clear_chain;

namespace {


void keep(const std::vector<float>& v) {
  if (!v.empty()) sink = v.back();
}

}  // namespace

int main(int argc, char** argv) {
  const BenchOptions options = parseBenchOptions(argc, argv, {});
  const double minutes = options.minutes;
  const int runs = options.runs;
  const int64_t total = static_cast<int64_t>(minutes * 60 * kRate);
  const std::vector<float> x = source();
  std::vector<double> flat{0, 0.01, 0.1, 1}, tilt{0.5, 1, 1.5, 0.7};
  const std::vector<float> taps = designFIR(4097, flat, tilt);

  const std::vector<Block> blocks = {
      {"StreamingSTFT(1024) gains body",
       [&] {
         StreamingSTFT stft(1024, total, true);
         // A Float gain that changes every frame on bins 107 ..< 192 (5-9 kHz).
         auto body = [](int64_t j, std::span<float> re, std::span<float> im) {
           float g = static_cast<float>(std::pow(10.0, -8.0 * static_cast<double>(j % 50) / 50.0 / 20.0));
           for (int k = 107; k < 192; ++k) {
             re[k] *= g;
             im[k] *= g;
           }
         };
         inPieces(x, total, [&](std::span<const float> p) { keep(stft.push(p, body)); });
         keep(stft.finish(body));
       }},
      {"StreamingSTFT(1024) band analyser",
       [&] {
         StreamingSTFT stft(1024, total, false);
         BinRange high = stft.spectrogram().bins(5000, 10000), mid = stft.spectrogram().bins(300, 3000);
         std::vector<double> a, b;
         inPieces(x, total, [&](std::span<const float> p) { stft.pushBands(p, high, mid, a, b); });
         stft.finishBands(high, mid, a, b);
         sink = static_cast<float>(a.back());
       }},
      {"StreamingFIR (4097 taps)",
       [&] {
         StreamingFIR fir(taps, total);
         inPieces(x, total, [&](std::span<const float> p) { keep(fir.push(p)); });
         keep(fir.finish());
       }},
      {"StreamingDynamicEq de-esser",
       [&] {
         StreamingDynamicEq eq(DynamicEq::deEsser(), total);
         inPieces(x, total, [&](std::span<const float> p) { keep(eq.push(p)); });
         keep(eq.finish());
       }},
      {"StreamingDynamicEq mud",
       [&] {
         StreamingDynamicEq eq(DynamicEq::mud(), total);
         inPieces(x, total, [&](std::span<const float> p) { keep(eq.push(p)); });
         keep(eq.finish());
       }},
  };

  runBlocks(blocks, total, minutes, runs);
}
