#include "nrv_voice/dsp/real_fft.h"

#include <fftw3.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>

#include "nrv_voice/precondition.h"

namespace nrv::voice {

// The forward (real to split half spectrum) and inverse plans of one size,
// shared by every object of that size and never destroyed: FFTW's new-array
// execute functions may run one plan from many threads at once, while making
// a plan may not, hence the lock around the registry.
struct RealFFT::Plans {
  fftwf_plan forward;
  fftwf_plan inverse;
};

namespace {

std::mutex planLock;

bool aligned(const float* p) { return fftwf_alignment_of(const_cast<float*>(p)) == 0; }

}  // namespace

RealFFT::RealFFT(int n) : n_(n) {
  NRV_REQUIRE(n >= 4 && std::has_single_bit(static_cast<unsigned>(n)),
              "the real transform size must be a power of two of at least 4");
  log2n_ = std::countr_zero(static_cast<unsigned>(n));
  block_ = fftwf_alloc_real(static_cast<size_t>(n));
  spectrum_ = fftwf_alloc_real(static_cast<size_t>(n + 2));
  NRV_REQUIRE(block_ && spectrum_, "out of memory for the real transform's buffers");
  std::fill_n(block_, n, 0.0f);
  std::fill_n(spectrum_, n + 2, 0.0f);

  // Never destroyed: plans live as long as the process, and other objects
  // with static lifetime may still transform while it exits.
  static auto& registry = *new std::map<int, Plans>;
  std::lock_guard lock(planLock);
  auto found = registry.find(n);
  if (found == registry.end()) {
    // Planned on this object's FFTW-aligned buffers; FFTW_ESTIMATE never
    // touches them and picks the same algorithm on every run. Interleaved
    // spectra: FFTW's split-format real transforms are two to three times
    // slower at these sizes.
    auto* complex = reinterpret_cast<fftwf_complex*>(spectrum_);
    Plans made{fftwf_plan_dft_r2c_1d(n, block_, complex, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT),
               fftwf_plan_dft_c2r_1d(n, complex, block_, FFTW_ESTIMATE | FFTW_DESTROY_INPUT)};
    NRV_REQUIRE(made.forward && made.inverse, "FFTW could not plan the real transform");
    found = registry.emplace(n, made).first;
  }
  plans_ = &found->second;
}

RealFFT::~RealFFT() {
  fftwf_free(block_);
  fftwf_free(spectrum_);
}

void RealFFT::forward(std::span<const float> x, std::span<float> re, std::span<float> im) {
  const int half = n_ / 2 + 1;
  NRV_REQUIRE(x.size() >= static_cast<size_t>(n_) && re.size() >= static_cast<size_t>(half) &&
                  im.size() >= static_cast<size_t>(half),
              "real transform buffers too short");
  // FFTW_PRESERVE_INPUT: the caller's samples are only read, whatever the cast says.
  float* in = const_cast<float*>(x.data());
  if (!aligned(in)) {
    std::memcpy(block_, in, sizeof(float) * static_cast<size_t>(n_));
    in = block_;
  }
  fftwf_execute_dft_r2c(plans_->forward, in, reinterpret_cast<fftwf_complex*>(spectrum_));
  // Split the interleaved spectrum, four bins at a time (n/2 is a multiple
  // of 2, so one or two bins are left for the scalar tail).
  const float* s = spectrum_;
  float* outRe = re.data();
  float* outIm = im.data();
  int k = 0;
  for (; k + 4 <= half; k += 4) {
    __m128 a = _mm_loadu_ps(s + 2 * k);
    __m128 b = _mm_loadu_ps(s + 2 * k + 4);
    _mm_storeu_ps(outRe + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(outIm + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  for (; k < half; ++k) {
    outRe[k] = s[2 * k];
    outIm[k] = s[2 * k + 1];
  }
  outIm[0] = 0.0f;
  outIm[half - 1] = 0.0f;
}

void RealFFT::inverse(std::span<const float> re, std::span<const float> im, std::span<float> x) {
  const int half = n_ / 2 + 1;
  NRV_REQUIRE(x.size() >= static_cast<size_t>(n_) && re.size() >= static_cast<size_t>(half) &&
                  im.size() >= static_cast<size_t>(half),
              "real transform buffers too short");
  // The complex-to-real transform overwrites its input, so the spectrum is
  // always copied in; the imaginary parts of DC and Nyquist take no part.
  float* s = spectrum_;
  const float* inRe = re.data();
  const float* inIm = im.data();
  int k = 0;
  for (; k + 4 <= half; k += 4) {
    __m128 r = _mm_loadu_ps(inRe + k);
    __m128 i = _mm_loadu_ps(inIm + k);
    _mm_storeu_ps(s + 2 * k, _mm_unpacklo_ps(r, i));
    _mm_storeu_ps(s + 2 * k + 4, _mm_unpackhi_ps(r, i));
  }
  for (; k < half; ++k) {
    s[2 * k] = inRe[k];
    s[2 * k + 1] = inIm[k];
  }
  s[1] = 0.0f;
  s[2 * half - 1] = 0.0f;
  const float scale = 1.0f / static_cast<float>(n_);
  float* out = x.data();
  auto* complex = reinterpret_cast<fftwf_complex*>(spectrum_);
  const float* result = out;
  if (aligned(out)) {
    fftwf_execute_dft_c2r(plans_->inverse, complex, out);
  } else {
    fftwf_execute_dft_c2r(plans_->inverse, complex, block_);
    result = block_;
  }
  // n is a multiple of 4.
  const __m128 factor = _mm_set1_ps(scale);
  for (int j = 0; j < n_; j += 4) _mm_storeu_ps(out + j, _mm_mul_ps(_mm_loadu_ps(result + j), factor));
}

}  // namespace nrv::voice
