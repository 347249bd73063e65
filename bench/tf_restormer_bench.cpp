// One forward pass of the restoration network on the spectrum of 4.02 s of
// white noise (band estimated), with the generator's reference network
// (C = C′ = 64, H = 128, K = 64, 4 encoder and 2 decoder blocks, float16
// storage, or float32 with --float32), at each thread count asked for (one and
// all by default). Prints seconds per pass, the
// real-time factor (pass seconds / audio seconds), the pass's matrix work in
// GFLOP/s next to raw oneDNN sgemm on the feed-forward products of the same
// pass (the bulk of its work) in the same run, the engine's peak memory and a
// hash of the output's bytes (equal hashes: equal outputs, so two builds can be
// compared bit for bit). --no-sgemm leaves out the raw products, for profiles
// of the pass alone. On a shared machine the wall-clock figures carry the time
// the threads wait for a core; the "cpu" figures beside them divide the
// process's CPU time by the thread count instead (the engine's threads spin
// while they wait for each other, so that counts as work, but time spent
// descheduled does not).
//
//   build/bench/tf_restormer_bench [repetitions] [--threads 1,2,8] [--float32] [--no-sgemm]
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/dsp/normal_noise.h"
#include "nrv_voice/restore/model_stft.h"
#include "nrv_voice/restore/test_weights.h"
#include "nrv_voice/restore/tf_restormer.h"

namespace {

namespace compute = nrv::voice::compute;
using nrv::voice::TFRestormer;

constexpr double kAudioSeconds = 4.02;
constexpr int64_t kC = 64, kDecoderC = 64, kH = 128, kK = 64, kEncoder = 4, kDecoder = 2;

double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// FNV-1a over the output's bytes.
uint64_t hashOf(const compute::Array& a) {
  uint64_t h = 1469598103934665603ull;
  const auto* p = static_cast<const unsigned char*>(a.bytes());
  for (size_t i = 0; i < a.nbytes(); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// GEMM work of one feed-forward block over n sequences of length l.
double feedForwardFlops(int64_t n, int64_t l, int64_t c, int64_t h) {
  return 2.0 * 12 * n * ((l + 5) / 6) * 3 * c * h;
}

// Matrix work of one pass: feed-forward products, attention projections,
// length projections and attention products, embedding and head convolutions.
double passFlops(int64_t f, int64_t e, int64_t t) {
  auto selfBins = [&](int64_t n, int64_t l, int64_t w) {
    return 2.0 * n * l * w * 3 * w + 2 * 2.0 * kK * l * n * w + 4.0 * n * l * kK * w + 2.0 * n * l * w * w;
  };
  auto frames = [&](int64_t n, int64_t w) { return 2.0 * n * t * w * 3 * w + 4.0 * n * t * t * w + 2.0 * n * t * w * w; };
  double flops = 2.0 * f * t * 9 * 2 * kC + 2.0 * f * t * kC * kDecoderC + 2.0 * e * t * 9 * kDecoderC * 3;
  for (int i = 0; i < kEncoder; ++i) {
    flops += 2 * feedForwardFlops(t, f, kC, kH) + 2 * feedForwardFlops(f, t, kC, kH);
    flops += selfBins(t, f, kC) + frames(f, kC);
  }
  for (int j = 0; j < kDecoder; ++j) {
    flops += feedForwardFlops(t, e, kDecoderC, kH) + 2 * feedForwardFlops(e, t, kDecoderC, kH);
    flops += selfBins(t, e, kDecoderC) + frames(e, kDecoderC);
    if (f < e) {
      const int64_t g = e - f;
      flops += 2.0 * t * g * kDecoderC * kDecoderC + 2.0 * t * f * kC * 2 * kDecoderC + 2 * 2.0 * kK * f * t * kDecoderC +
               4.0 * t * g * kK * kDecoderC + 2.0 * t * g * kDecoderC * kDecoderC;
    }
  }
  return flops;
}

// The feed-forward products of the pass as plain sgemm calls over whole
// arrays: 12 of [tiles, C] · [C, 2H] and 12 of [tiles, H] · [H, C] per block.
struct RawProducts {
  std::vector<int64_t> tiles;  // one entry per feed-forward block
  std::vector<float> a, b, c;
  double flops = 0;

  RawProducts(int64_t f, int64_t e, int64_t t) {
    for (int i = 0; i < kEncoder; ++i) {
      for (int k = 0; k < 2; ++k) tiles.push_back(t * ((f + 5) / 6));
      for (int k = 0; k < 2; ++k) tiles.push_back(f * ((t + 5) / 6));
    }
    for (int j = 0; j < kDecoder; ++j) {
      tiles.push_back(t * ((e + 5) / 6));
      for (int k = 0; k < 2; ++k) tiles.push_back(e * ((t + 5) / 6));
    }
    const int64_t most = *std::max_element(tiles.begin(), tiles.end());
    a.assign(static_cast<size_t>(most * 2 * kH), 0.5f);
    b.assign(static_cast<size_t>(2 * kH * kC), 0.01f);
    c.assign(static_cast<size_t>(most * 2 * kH), 0.0f);
    for (int64_t n : tiles) flops += 2.0 * 12 * n * 3 * kC * kH;
  }

  void run() {
    for (int64_t n : tiles) {
      for (int j = 0; j < 12; ++j) {
        dnnl_sgemm('N', 'N', n, 2 * kH, kC, 1.0f, a.data(), kC, b.data(), 2 * kH, 0.0f, c.data(), 2 * kH);
        dnnl_sgemm('N', 'N', n, kC, kH, 1.0f, a.data(), kH, b.data(), kC, 0.0f, c.data(), kC);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 5;
  std::vector<int> threadCounts = {1, compute::threadCount()};
  compute::Dtype precision = compute::Dtype::float16;
  bool rawProducts = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--float32") == 0) {
      precision = compute::Dtype::float32;
    } else if (std::strcmp(argv[i], "--no-sgemm") == 0) {
      rawProducts = false;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threadCounts.clear();
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 1) {
          std::fprintf(stderr, "--threads takes a list of counts such as 1,2,8\n");
          return 2;
        }
        threadCounts.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      repetitions = std::max(1, std::atoi(argv[i]));
    }
  }
  nrv::voice::TestWeightsShape shape;
  shape.channels = kC;
  shape.decoderChannels = kDecoderC;
  shape.hidden = kH;
  shape.projectedRows = kK;
  shape.encoderBlocks = kEncoder;
  shape.decoderBlocks = kDecoder;
  TFRestormer model(nrv::voice::makeTestWeights(shape), precision);

  nrv::voice::NormalNoise noise(7);
  std::vector<float> samples(static_cast<size_t>(std::llround(kAudioSeconds * 48000)));
  for (float& s : samples) s = static_cast<float>(0.1 * noise.next());
  const nrv::voice::ModelSTFT stft;
  const compute::Array spectrum = stft.forward(samples);
  const int64_t frames = spectrum.dim(2), band = TFRestormer::estimateBand(spectrum);
  const double flops = passFlops(band, TFRestormer::maxF, frames);
  RawProducts raw(band, TFRestormer::maxF, frames);
  std::printf("forward pass (%s): %lld frames, band %lld bins, %.1f GFLOP of matrix work; medians of %d runs\n",
              compute::nameOf(precision).c_str(), static_cast<long long>(frames), static_cast<long long>(band),
              flops / 1e9, repetitions);

  for (int threads : threadCounts) {
    compute::setThreadCount(threads);
    compute::resetPeakMemory();
    const size_t before = compute::activeMemory();
    model.forward(spectrum, 0, true);  // warm-up: buffers, oneDNN kernels, positional table
    if (rawProducts) raw.run();
    std::vector<double> pass, sgemm, passCpu, sgemmCpu;
    uint64_t hash = 0;
    for (int r = 0; r < repetitions; ++r) {
      auto start = std::chrono::steady_clock::now();
      double cpu = processCpuSeconds();
      const compute::Array y = model.forward(spectrum, 0, true);
      pass.push_back(seconds(start));
      passCpu.push_back((processCpuSeconds() - cpu) / threads);
      hash = hashOf(y);
      if (!rawProducts) continue;
      start = std::chrono::steady_clock::now();
      cpu = processCpuSeconds();
      raw.run();
      sgemm.push_back(seconds(start));
      sgemmCpu.push_back((processCpuSeconds() - cpu) / threads);
    }
    const double passRate = flops / median(pass) / 1e9;
    std::printf("threads=%d  %.3f s/pass  real-time factor %.3f  %.1f GFLOP/s", threads, median(pass),
                median(pass) / kAudioSeconds, passRate);
    if (rawProducts) {
      const double rawRate = raw.flops / median(sgemm) / 1e9;
      std::printf(" | sgemm %.1f GFLOP/s | ratio %.2f", rawRate, passRate / rawRate);
      const double passCpuRate = flops / median(passCpu) / 1e9, rawCpuRate = raw.flops / median(sgemmCpu) / 1e9;
      std::printf(" | cpu: %.3f s/pass, %.1f vs sgemm %.1f GFLOP/s, ratio %.2f", median(passCpu), passCpuRate,
                  rawCpuRate, passCpuRate / rawCpuRate);
    }
    std::printf(" | peak %.0f MB (%.0f MB held before the pass) | output %016llx\n", compute::peakMemory() / 1048576.0,
                before / 1048576.0, static_cast<unsigned long long>(hash));
    std::fflush(stdout);
  }
  return 0;
}
