#include "nrv_voice/chain/spectrogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

namespace {

std::vector<float> hannWindow(int nfft) {
  std::vector<float> w(static_cast<size_t>(std::max(nfft, 0)));
  for (int i = 0; i < nfft; ++i) {
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / nfft));
  }
  return w;
}

std::vector<double> binFrequencies(int nfft) {
  std::vector<double> f(static_cast<size_t>(std::max(nfft / 2 + 1, 0)));
  const double step = 1.0 / (nfft * (1.0 / 48000.0));
  for (size_t k = 0; k < f.size(); ++k) f[k] = static_cast<double>(k) * step;
  return f;
}

float sumInOrder(const std::vector<float>& values) {
  float sum = 0.0f;
  for (float v : values) sum += v;
  return sum;
}

}  // namespace

Spectrogram::Spectrogram(int nfft)
    : nfft(nfft),
      hop(nfft / 4),
      window(hannWindow(nfft)),
      frequencies(binFrequencies(nfft)),
      windowSum(sumInOrder(window)),
      fft_(nfft),
      segment_(static_cast<size_t>(nfft)),
      re_(static_cast<size_t>(nfft / 2 + 1)),
      im_(static_cast<size_t>(nfft / 2 + 1)) {}

int64_t Spectrogram::frameCount(int64_t n) const {
  int64_t rest = ((-n) % hop + hop) % hop;
  return (n + rest) / hop + 1;
}

BinRange Spectrogram::bins(double lo, double hi) const {
  auto first = [&](double bound) {
    auto it = std::find_if(frequencies.begin(), frequencies.end(),
                           [&](double f) { return f >= bound; });
    return static_cast<int>(it - frequencies.begin());
  };
  int a = first(lo);
  int b = first(hi);
  return {a, std::max(a, b)};
}

void Spectrogram::frameSpectrum(std::span<const float> x, int64_t l) {
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t start = l * hop - nfft / 2;
  // Positions outside the signal read as 0: only i in [lo, hi) reads x.
  const int64_t lo = std::clamp<int64_t>(-start, 0, nfft);
  const int64_t hi = std::clamp<int64_t>(n - start, lo, nfft);
  std::fill(segment_.begin(), segment_.begin() + lo, 0.0f);
  for (int64_t i = lo; i < hi; ++i) segment_[i] = x[static_cast<size_t>(start + i)] * window[i];
  std::fill(segment_.begin() + hi, segment_.end(), 0.0f);
  fft_.forward(segment_, re_, im_);
  const float scale = 1.0f / windowSum;
  const int half = nfft / 2 + 1;
  for (int k = 0; k < half; ++k) {
    re_[k] *= scale;
    im_[k] *= scale;
  }
}

std::vector<float> Spectrogram::apply(std::span<const float> x, std::span<const double> weights,
                                      std::span<const double> frameDb) {
  const int half = nfft / 2 + 1;
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t frames = frameCount(n);
  NRV_REQUIRE(weights.size() >= static_cast<size_t>(half), "too few spectrogram weights");
  NRV_REQUIRE(frameDb.size() >= static_cast<size_t>(frames), "too few spectrogram frame gains");

  std::vector<int> weighted;
  for (int k = 0; k < half; ++k) {
    if (weights[k] > 0) weighted.push_back(k);
  }
  std::vector<float> frame(static_cast<size_t>(nfft));
  std::vector<float> out(static_cast<size_t>(n));
  // The overlap-add accumulators are only ever live over one window, so they
  // are kept as rings of nfft positions rather than over the whole signal:
  // position p lives at p mod nfft and is final (and read out) once the frame
  // starting at p's hop has been added. The sums, and so the samples, are
  // those of whole-signal accumulators.
  std::vector<double> acc(static_cast<size_t>(nfft), 0.0);
  std::vector<double> norm(static_cast<size_t>(nfft), 0.0);
  const int64_t offset = nfft / 2;
  const int64_t mask = nfft - 1;  // nfft is a power of two
  auto release = [&](int64_t from, int64_t to) {
    for (int64_t p = from; p < to; ++p) {
      size_t r = static_cast<size_t>(p & mask);
      int64_t t = p - offset;
      if (t >= 0 && t < n) {
        out[static_cast<size_t>(t)] =
            static_cast<float>(norm[r] > 1e-10 ? acc[r] / norm[r] : acc[r]);
      }
      acc[r] = 0.0;
      norm[r] = 0.0;
    }
  };

  for (int64_t l = 0; l < frames; ++l) {
    frameSpectrum(x, l);
    // Neighbouring bins of equal weight (the flat middle of a band) share
    // one gain.
    double exponent = std::numeric_limits<double>::quiet_NaN();
    float g = 1.0f;
    for (int k : weighted) {
      const double e = weights[k] * frameDb[static_cast<size_t>(l)] / 20.0;
      if (e != exponent) {
        exponent = e;
        g = static_cast<float>(std::pow(10.0, e));
      }
      re_[k] *= g;
      im_[k] *= g;
    }
    fft_.inverse(re_, im_, frame);
    const int64_t base = l * hop;
    // The frame's ring positions start at base mod nfft and wrap once.
    const int first = static_cast<int>(base & mask);
    auto overlapAdd = [&](int from, int to, int shift) {
      for (int i = from; i < to; ++i) {
        acc[i + shift] += static_cast<double>(windowSum * frame[i] * window[i]);
        norm[i + shift] += static_cast<double>(window[i] * window[i]);
      }
    };
    overlapAdd(0, nfft - first, first);
    overlapAdd(nfft - first, nfft, first - nfft);
    release(base, base + hop);
  }
  release(frames * hop, (frames - 1) * hop + nfft);
  return out;
}

}  // namespace nrv::voice::clear_chain
