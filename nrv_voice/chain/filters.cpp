/*
 * Recursive filters, FIR design and windowed statistics, most of them working on whole arrays. The
 * second-order section alone carries state between calls, and one sample step serves both its
 * stateful and its stateless use, while the series form restates that step so two sections advance
 * in one loop. FIR design and FFT convolution both round their transform sizes up to a power of
 * two. The moving mean and the flag dilation take differences of prefix sums, so their cost per
 * element does not grow with the width. Percentile trusts the order of its input, which
 * sortNaNLast can establish.
 */
#include "nrv_voice/chain/filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "nrv_voice/dsp/real_fft.h"
#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

namespace {

// Gives 1 for n <= 1 and 8 for n = 5. n must not exceed 2^30, because the next doubling overflows
// an int.
int powerOfTwoAtLeast(int64_t n) {
  int p = 1;
  while (p < n) p *= 2;
  return p;
}

// The per-sample step shared by process and filter.
void runBiquad(const Biquad& c, double& z1, double& z2, std::span<float> samples) {
  for (float& sample : samples) {
    double x = sample;
    double y = z1 + c.b0 * x;
    // Reads z2 before the next line replaces it, so these two updates cannot swap. The feedback
    // uses the 64-bit y; only the stored sample is rounded to float.
    z1 = z2 + (c.b1 * x - c.a1 * y);
    z2 = c.b2 * x - c.a2 * y;
    sample = static_cast<float>(y);
  }
}

}  // namespace

// b0 + b1 + b2 cancel to zero up to rounding, so a constant offset in the input dies away.
Biquad Biquad::highPass70() {
  Biquad q;
  q.b0 = 0.9935407742936659;
  q.b1 = -1.9870815485873319;
  q.b2 = 0.9935407742936659;
  q.a1 = -1.9870398390743769;
  q.a2 = 0.9871232581002864;
  return q;
}

// The frequency must lie strictly between 0 and 24000 Hz, since alpha divides by sin(w0).
Biquad Biquad::peaking(double frequency, double octaves, double gainDb) {
  double w0 = 2.0 * std::numbers::pi * frequency / 48000.0;
  double s = std::sin(w0);
  double c = std::cos(w0);
  // 0.34657359027997264 = ln 2 / 2.
  double alpha = s * std::sinh(0.34657359027997264 * octaves * w0 / s);
  // The divisor is 40 because a enters twice: alpha * a above and alpha / a below give a gain of a
  // squared at the centre. For 6 dB, a is about 1.413 and the centre gain about 1.995. At 0 dB, a
  // is 1 and the section passes the signal through.
  double a = std::pow(10.0, gainDb / 40.0);
  double d = 1.0 + alpha / a;
  Biquad q;
  q.b0 = (1.0 + alpha * a) / d;
  q.b1 = -2.0 * c / d;
  q.b2 = (1.0 - alpha * a) / d;
  q.a1 = q.b1;
  q.a2 = (1.0 - alpha / a) / d;
  return q;
}

void Biquad::process(std::span<float> samples) { runBiquad(*this, z1, z2, samples); }

void Biquad::processInSeries(Biquad& first, Biquad& second, std::span<float> samples) {
  // Here a and b hold coefficients, while the locals a1, a2, b1, b2 hold the delay states. first
  // and second must be different objects, as both states are written back after the loop.
  const Biquad a = first, b = second;
  double a1 = first.z1, a2 = first.z2, b1 = second.z1, b2 = second.z2;
  for (float& sample : samples) {
    const double x = sample;
    const double y = a1 + a.b0 * x;
    a1 = a2 + (a.b1 * x - a.a1 * y);
    a2 = a.b2 * x - a.a2 * y;
    // Rounding to float between the sections matches what process would have stored in the
    // samples; feeding y on directly would change the output bits.
    const double u = static_cast<float>(y);
    const double v = b1 + b.b0 * u;
    b1 = b2 + (b.b1 * u - b.a1 * v);
    b2 = b.b2 * u - b.a2 * v;
    sample = static_cast<float>(v);
  }
  first.z1 = a1;
  first.z2 = a2;
  second.z1 = b1;
  second.z2 = b2;
}

void Biquad::filter(std::span<float> samples) const {
  double s1 = 0, s2 = 0;
  runBiquad(*this, s1, s2, samples);
}

std::vector<float> designFIR(int taps, std::span<const double> frequencies,
                             std::span<const double> gains) {
  NRV_REQUIRE(taps >= 2, "a FIR design needs at least two taps");
  NRV_REQUIRE(frequencies.size() >= 2 && gains.size() == frequencies.size(),
              "a FIR design needs at least two breakpoints and one gain each");
  // The grid has p + 1 points from DC to Nyquist, and the inverse gives 2p values, of which the
  // first `taps` are kept. For 100 taps, p is 128 and the transform 256 long.
  const int p = powerOfTwoAtLeast(taps);
  const size_t count = frequencies.size();
  std::vector<float> re(static_cast<size_t>(p) + 1), im(static_cast<size_t>(p) + 1);
  // j only moves forward because f rises with k, and it stops at count - 2 so that j + 1 stays
  // valid.
  size_t j = 0;
  for (int k = 0; k <= p; ++k) {
    double f = static_cast<double>(k) / p;
    while (j < count - 2 && frequencies[j + 1] < f) ++j;
    // Equal breakpoints make a step without a division by zero: with {0, 0.5, 0.5, 1}, f = 0.5
    // takes the second gain and anything above it starts from the third.
    double t = frequencies[j + 1] > frequencies[j]
                   ? (f - frequencies[j]) / (frequencies[j + 1] - frequencies[j])
                   : 0.0;
    // Clamping t holds the first gain below the first breakpoint and the last gain above the last
    // one.
    if (!(t >= 0.0)) t = 0.0;  // also a NaN
    if (t > 1.0) t = 1.0;
    double g = gains[j] + t * (gains[j + 1] - gains[j]);
    // A linear phase that delays by (taps - 1) / 2 samples, which puts the response's centre under
    // the window's peak.
    double phase = ((taps - 1) * (-0.5) * std::numbers::pi) * f;
    re[k] = static_cast<float>(std::cos(phase) * g);
    im[k] = static_cast<float>(std::sin(phase) * g);
  }
  RealFFT fft(2 * p);
  std::vector<float> h(static_cast<size_t>(2 * p));
  fft.inverse(re, im, h);
  std::vector<float> result(static_cast<size_t>(taps));
  for (int i = 0; i < taps; ++i) {
    // Runs from 0.08 at both ends to 1 in the middle; the division needs taps >= 2.
    double hamming = std::cos(2.0 * std::numbers::pi * i / (taps - 1)) * (-0.46) + 0.54;
    result[i] = h[i] * static_cast<float>(hamming);
  }
  return result;
}

std::vector<double> convolveSame(std::span<const double> x, std::span<const double> kernel) {
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t k = static_cast<int64_t>(kernel.size());
  std::vector<double> y(x.size(), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    // m indexes the full convolution. With 3 kernel values, y[i] = kernel[0] x[i + 1] + kernel[1]
    // x[i] + kernel[2] x[i - 1]; the bounds below drop terms outside the signal, as if it were
    // zero there.
    int64_t m = i + (k - 1) / 2;
    int64_t lo = std::max<int64_t>(0, m - n + 1);
    int64_t hi = std::min<int64_t>(m, k - 1);
    double sum = 0.0;
    for (int64_t j = lo; j <= hi; ++j) sum += kernel[j] * x[m - j];
    y[i] = sum;
  }
  return y;
}

std::vector<float> convolveFFT(std::span<const float> x, std::span<const float> filter) {
  NRV_REQUIRE(!filter.empty(), "convolution with an empty filter");
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t m = static_cast<int64_t>(filter.size());
  const int size = powerOfTwoAtLeast(4 * m);
  // The longest block whose full convolution, block + m - 1 values, still fits the transform, so
  // nothing wraps around. For m = 100, size is 512 and block 413.
  const int64_t block = size - m + 1;
  const int half = size / 2 + 1;
  RealFFT fft(size);

  std::vector<float> buffer(static_cast<size_t>(size), 0.0f);
  std::vector<float> hr(half), hi(half), xr(half), xi(half);
  std::copy(filter.begin(), filter.end(), buffer.begin());
  fft.forward(buffer, hr, hi);

  std::vector<float> out(static_cast<size_t>(n + m - 1), 0.0f);
  for (int64_t b = 0; b < n; b += block) {
    int64_t count = std::min(block, n - b);
    std::copy(x.begin() + b, x.begin() + b + count, buffer.begin());
    // The buffer still holds the previous inverse transform, so the padding must be cleared for
    // each block.
    std::fill(buffer.begin() + count, buffer.end(), 0.0f);
    fft.forward(buffer, xr, xi);
    for (int k = 0; k < half; ++k) {
      float re = xr[k] * hr[k] - xi[k] * hi[k];
      float im = hr[k] * xi[k] + xr[k] * hi[k];
      xr[k] = re;
      xi[k] = im;
    }
    fft.inverse(xr, xi, buffer);
    int64_t used = std::min<int64_t>(size, static_cast<int64_t>(out.size()) - b);
    // Adds rather than assigns, because each block's last m - 1 values overlap the start of the
    // next.
    for (int64_t i = 0; i < used; ++i) out[b + i] += buffer[i];
  }
  if (m == 1) return out;
  int64_t skip = (m - 1) / 2;
  return std::vector<float>(out.begin() + skip, out.begin() + skip + n);
}

std::vector<double> movingMean(std::span<const double> x, int width, double scale) {
  NRV_REQUIRE(width >= 1, "a moving mean needs a width of at least 1");
  const int64_t n = static_cast<int64_t>(x.size());
  std::vector<double> prefix(x.size() + 1, 0.0);
  for (int64_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + x[i];
  std::vector<double> y(x.size());
  for (int64_t i = 0; i < n; ++i) {
    // hi is exclusive. Width 4 covers i - 2 to i + 1. The input must be finite: a NaN or infinity
    // would stay in all later prefix sums.
    int64_t hi = std::min<int64_t>(i + (width - 1) / 2 + 1, n);
    int64_t lo = std::max<int64_t>(i - width / 2, 0);
    y[i] = scale * (prefix[hi] - prefix[lo]);
  }
  return y;
}

float percentile(std::span<const float> sorted, double percent) {
  NRV_REQUIRE(!sorted.empty(), "percentile of an empty list");
  NRV_REQUIRE(percent >= 0.0 && percent <= 100.0, "percentile outside 0 ... 100");
  const int64_t n = static_cast<int64_t>(sorted.size());
  // Four values at 25 percent give r = 0.75, three quarters of the way from the first to the
  // second. At 100 percent, j is held at the last element.
  double r = percent / 100.0 * static_cast<double>(n - 1);
  int64_t i = static_cast<int64_t>(std::floor(r));
  int64_t j = std::min(i + 1, n - 1);
  return sorted[i] + (sorted[j] - sorted[i]) * static_cast<float>(r - static_cast<double>(i));
}

void sortNaNLast(std::span<float> values) {
  // NaN breaks the ordering std::sort requires, so the NaNs are moved out of its range first.
  auto numbers = std::partition(values.begin(), values.end(), [](float v) { return !std::isnan(v); });
  std::sort(values.begin(), numbers);
}

std::vector<bool> dilate(const std::vector<bool>& flags, int width) {
  NRV_REQUIRE(width >= 1, "a dilation needs a width of at least 1");
  const int64_t n = static_cast<int64_t>(flags.size());
  std::vector<int64_t> prefix(flags.size() + 1, 0);
  for (int64_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + (flags[i] ? 1 : 0);
  std::vector<bool> out(flags.size());
  for (int64_t i = 0; i < n; ++i) {
    int64_t hi = std::min<int64_t>(i + (width - 1) / 2 + 1, n);
    int64_t lo = std::max<int64_t>(i - width / 2, 0);
    // A non-zero count means a flag lies in the window. With width 4, a flag at 5 sets 4 to 7.
    out[i] = prefix[hi] - prefix[lo] > 0;
  }
  return out;
}

}  // namespace nrv::voice::clear_chain
