// Forward plus inverse transform at the chain's sizes: RealFFT against FFTW
// called directly (interleaved r2c and c2r on FFTW-allocated buffers, the same
// FFTW_ESTIMATE plans and the 1/n scaling of the inverse).
//
//   build/bench/real_fft_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
//
// Compare the medians of one run: RealFFT should stay within 15 % of FFTW.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <vector>

#include "nrv_voice/dsp/normal_noise.h"
#include "nrv_voice/dsp/real_fft.h"

namespace {

std::vector<float> noise(int n) {
  nrv::voice::NormalNoise g(5);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = static_cast<float>(g.next());
  return x;
}

void BM_RealFFT(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  nrv::voice::RealFFT fft(n);
  std::vector<float> x = noise(n), re(n / 2 + 1), im(n / 2 + 1), y(n);
  for (auto _ : state) {
    fft.forward(x, re, im);
    fft.inverse(re, im, y);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FFTWDirect(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  float* in = fftwf_alloc_real(n);
  float* out = fftwf_alloc_real(n);
  fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n, in, spectrum, FFTW_ESTIMATE);
  fftwf_plan inv = fftwf_plan_dft_c2r_1d(n, spectrum, out, FFTW_ESTIMATE);
  std::vector<float> x = noise(n);
  std::copy(x.begin(), x.end(), in);
  const float scale = 1.0f / static_cast<float>(n);
  for (auto _ : state) {
    fftwf_execute(fwd);
    fftwf_execute(inv);
    for (int j = 0; j < n; ++j) out[j] *= scale;
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  fftwf_destroy_plan(fwd);
  fftwf_destroy_plan(inv);
  fftwf_free(in);
  fftwf_free(out);
  fftwf_free(spectrum);
}

BENCHMARK(BM_RealFFT)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_FFTWDirect)->Arg(1024)->Arg(4096)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
