// The clean-up chain's small numeric toolkit, at 48 kHz: the second-order
// section with its peaking design and the fixed 70 Hz high-pass, linear-phase
// FIR design, two same-length convolutions (direct for short 64-bit kernels,
// FFT overlap-add for long 32-bit filters), a centred moving mean, percentiles
// of sorted lists and a centred dilation of flags.
//
// All but Biquad::process are pure functions. Arithmetic runs in the order
// written in the implementation, without fused multiply-add, so streamed and
// whole-array users get the same numbers.
#pragma once

#include <span>
#include <vector>

namespace nrv::voice::clear_chain {

// Transposed direct form II: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, with a0
// normalised to 1; 64-bit coefficients and state.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;

  // The cookbook high-pass at 70 Hz, Q 0.707, 48 kHz.
  static Biquad highPass70();
  // The cookbook peaking equaliser, bandwidth in octaves, zero state.
  static Biquad peaking(double frequency, double octaves, double gainDb);

  // Filters in place from the stored state and keeps the state, so pieces
  // filtered one after another equal the whole signal filtered at once.
  void process(std::span<float> samples);
  // Filters in place from zero state; the record is left as it is.
  void filter(std::span<float> samples) const;
  // first.process, then second.process, in one sweep: the same samples and
  // states, with the two recursions overlapping in time.
  static void processInSeries(Biquad& first, Biquad& second, std::span<float> samples);
};

// Linear-phase FIR by frequency sampling with a Hamming window: `taps` >= 2
// values, delay (taps - 1) / 2. frequencies: ascending breakpoints as a
// fraction of Nyquist (0 = DC, 1 = Nyquist), at least two; gains: linear, one
// per breakpoint.
std::vector<float> designFIR(int taps, std::span<const double> frequencies,
                             std::span<const double> gains);

// Direct convolution with the kernel centred; as long as the signal; 64-bit
// sums in increasing kernel index.
std::vector<double> convolveSame(std::span<const double> x, std::span<const double> kernel);

// FFT overlap-add convolution with the filter centred (delay (M - 1) / 2
// removed); as long as the signal. The filter must not be empty.
std::vector<float> convolveFFT(std::span<const float> x, std::span<const float> filter);

// scale times the sum over the window [i - width/2, i + (width - 1)/2], cut
// at the ends and not renormalised there.
std::vector<double> movingMean(std::span<const double> x, int width, double scale);

// Linear interpolation between order statistics of an ascending, non-empty
// list; percent 50 is the median.
float percentile(std::span<const float> sorted, double percent);

// Ascending order with every NaN at the end, the order percentile expects of
// lists that may hold NaN.
void sortNaNLast(std::span<float> values);

// True where any flag in [i - width/2, i + (width - 1)/2] (cut at the ends) is.
std::vector<bool> dilate(const std::vector<bool>& flags, int width);

}  // namespace nrv::voice::clear_chain
