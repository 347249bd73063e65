// Shared by the clean-up chain's benchmarks: their options, a speech-like
// test signal, chain-sized feeding and the times-real-time figure.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "nrv_voice/dsp/normal_noise.h"

namespace nrv::voice::bench {

inline constexpr int64_t kRate = 48000;
inline constexpr int64_t kPiece = 65536;

// The options every chain benchmark reads: --minutes M (of signal), --runs R
// (at least 1) and --pause S (seconds, not negative; only where a benchmark
// uses it). Pairs it does not know are skipped.
struct BenchOptions {
  double minutes = 60;
  int runs = 3;
  double pause = 0;
  bool hiss = false;  // --hiss, a flag without a value
};

inline BenchOptions parseBenchOptions(int argc, char** argv, BenchOptions options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hiss") == 0) {
      options.hiss = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--minutes") == 0) options.minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) options.runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--pause") == 0) options.pause = std::max(0.0, std::atof(argv[i + 1]));
    ++i;
  }
  return options;
}

// A minute of noise under a slowly moving envelope.
inline std::vector<float> source() {
  NormalNoise g(11);
  std::vector<float> x(static_cast<size_t>(60 * kRate));
  for (size_t t = 0; t < x.size(); ++t) {
    double envelope = 0.05 + 0.4 * std::fabs(std::sin(static_cast<double>(t) / 9000.0));
    x[t] = static_cast<float>(envelope * g.next());
  }
  return x;
}

// Keeps results alive so the work is not optimised away.
inline volatile float sink;

// Runs `body` over `total` samples and returns the times real time.
inline double timesRealTime(int64_t total, const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total) / kRate / seconds;
}

// One block under measurement: its name and a run over the whole signal.
struct Block {
  std::string name;
  std::function<void()> run;
};

// Runs every block `runs` times over `total` samples and prints the median
// times real time with every run's figure, one block a line.
inline void runBlocks(const std::vector<Block>& blocks, int64_t total, double minutes, int runs) {
  std::printf("%.0f minutes of audio, %d runs, median times real time at one thread\n", minutes, runs);
  for (const Block& block : blocks) {
    std::vector<double> figures;
    for (int r = 0; r < runs; ++r) figures.push_back(timesRealTime(total, block.run));
    std::sort(figures.begin(), figures.end());
    std::printf("%-36s %8.0f x   (runs:", block.name.c_str(), figures[figures.size() / 2]);
    for (double f : figures) std::printf(" %.0f", f);
    std::printf(")\n");
    std::fflush(stdout);
  }
}

// Feeds `total` samples of x (looped) in chain-sized pieces.
inline void inPieces(const std::vector<float>& x, int64_t total,
                     const std::function<void(std::span<const float>)>& push) {
  for (int64_t at = 0; at < total; at += kPiece) {
    int64_t offset = at % static_cast<int64_t>(x.size());
    int64_t n = std::min({kPiece, total - at, static_cast<int64_t>(x.size()) - offset});
    push(std::span(x).subspan(static_cast<size_t>(offset), static_cast<size_t>(n)));
  }
}

}  // namespace nrv::voice::bench
