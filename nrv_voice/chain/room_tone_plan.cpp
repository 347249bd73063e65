/*
 * Derives a background-noise filter and a gain curve for the gaps that the speech plan leaves.
 * planRoomTone leads: the gap mask gives the dip curve and the frames beside the gaps, and these
 * compete with the quiet frames for being measured. The chosen frames' spectra are summed,
 * smoothed and turned into filter taps, which are then scaled to the frames' median power. The
 * filter and its level are set together or not at all, while the dip curve is made in either case.
 */
#include "nrv_voice/chain/room_tone_plan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "nrv_voice/chain/filters.h"
#include "nrv_voice/dsp/real_fft.h"

namespace nrv::voice::clear_chain {

namespace room_tone {

namespace {

constexpr int kSize = kFilterTaps;
constexpr int kHalf = kSize / 2;
// A frame's read starts this far before the frame, so the transform is
// centred on the frame's middle.
constexpr int64_t kLead = 272;
constexpr double kSixthOctave = 0.12246204830937302;  // 2^(1/6) - 1
// This is 48000 / 1024, the bin spacing of the transform, so it has to change along with kSize.
constexpr double kBinHz = 46.875;

// Dividing by kSize puts 0 at index 0 and exactly 1 at index 512. The window is used twice, on the
// samples analysed and on the finished taps, whose centre is also 512.
std::vector<float> periodicHann() {
  std::vector<float> w(kSize);
  for (int i = 0; i < kSize; ++i) w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kSize));
  return w;
}

}  // namespace

std::vector<int64_t> chosenFrames(std::span<const int64_t> quiet, std::span<const int64_t> edges) {
  const std::span<const int64_t> list = edges.size() > 9 ? edges : quiet;
  if (list.size() < 10) return {};
  // Long lists are thinned evenly: 4500 frames give a step of 4 and 1125 measurements, while 3999
  // are all measured.
  const size_t step = list.size() >= 4000 ? list.size() / 1000 : 1;
  std::vector<int64_t> frames;
  for (size_t i = 0; i < list.size(); i += step) frames.push_back(list[i]);
  return frames;
}

std::optional<Measurement> measure(const TakeSource& take, std::span<const int64_t> quiet,
                                   std::span<const int64_t> edges, float gain) {
  const std::vector<int64_t> frames = chosenFrames(quiet, edges);
  if (frames.empty()) return std::nullopt;

  const std::vector<float> w = periodicHann();
  double windowEnergy = 0.0;
  for (float v : w) windowEnergy += v * v;
  // A transform's squared magnitudes sum to its size times the energy of its input. Dividing by
  // size and window energy therefore yields mean power per sample, and the factor 2 below stands
  // for the mirrored half of the spectrum.
  windowEnergy *= 1024.0;

  RealFFT fft(kSize);
  std::vector<float> x(kSize), re(kHalf + 1), im(kHalf + 1);
  std::vector<double> accumulated(kHalf + 1, 0.0);
  std::vector<float> powers;
  powers.reserve(frames.size());
  for (int64_t frame : frames) {
    // Frame 0 asks for samples from -272 on, and a frame's read ends 272 samples past it, so the
    // source is also asked for positions outside the take.
    const std::vector<float> samples = take.read(480 * frame - kLead, kSize);
    for (int i = 0; i < kSize; ++i) x[i] = samples[i] * (gain * w[i]);
    fft.forward(x, re, im);
    double sum = 0.0;
    for (int k = 0; k <= kHalf; ++k) {
      const float p = re[k] * re[k] + im[k] * im[k];
      accumulated[k] += p;
      // Bin 0 is left out so that a constant offset does not count as room tone.
      if (k >= 1) sum += p;
    }
    powers.push_back(static_cast<float>(2.0 * sum / windowEnergy));
  }

  // The accumulated spectrum averaged over about a third of an octave and
  // rolled off above 4 kHz, as a zero-phase magnitude.
  std::vector<float> magnitude(kHalf + 1, 0.0f), zero(kHalf + 1, 0.0f);
  for (int l = 1; l <= kHalf; ++l) {
    // Bin 100 averages bins 88 to 112. Low bins use at least 2 neighbours a side: bin 4 averages 2
    // to 6, and bin 1 is clipped to 1 to 3, which keeps bin 0 out.
    const int d = std::max(static_cast<int>(std::floor(l * kSixthOctave)), 2);
    const int lo = std::max(l - d, 1);
    const int hi = std::min(l + d, kHalf);
    double sum = 0.0;
    for (int k = lo; k <= hi; ++k) sum += accumulated[k];
    const double mean = sum / static_cast<double>(hi - lo + 1);
    const double f = l * kBinHz / 4000.0;
    // The roll-off halves the magnitude at 4 kHz and leaves a fifth at 8 kHz. The sum over frames
    // needs no averaging, because the taps are rescaled below.
    magnitude[l] = static_cast<float>(1.0 / (1.0 + f * f) * std::sqrt(mean));
  }
  std::vector<float> h(kSize);
  fft.inverse(magnitude, zero, h);
  std::vector<float> taps(kSize);
  // The exclusive-or swaps the two halves: tap 512 takes h[0], the peak of the zero-phase
  // response, and tap 0 takes h[512]. It works because kHalf is a power of two and half of kSize.
  for (int i = 0; i < kSize; ++i) taps[i] = h[i ^ kHalf] * w[i];

  // The median needs sorted powers, and it keeps a few unusually loud frames from setting the
  // level.
  sortNaNLast(powers);
  const float median = percentile(powers, 50);
  double tapEnergy = 0.0;
  for (float t : taps) tapEnergy += t * t;
  // Written as a negated test so that a NaN in either value also ends without a measurement.
  if (!(tapEnergy > 0.0 && median > 0.0f)) return std::nullopt;
  // Unit-variance white noise through the taps has a power equal to the sum of their squares. With
  // a median of 1e-6 and a tap energy of 4 the scale is 0.0005, which gives -60 dB.
  const float scale = static_cast<float>(std::sqrt(static_cast<double>(median) / tapEnergy));
  for (float& t : taps) t *= scale;
  return Measurement{std::move(taps), 10.0 * std::log10(static_cast<double>(median))};
}

}  // namespace room_tone

Mask gapMask(const Mask& gate, const Mask& plan) {
  Mask gaps(std::min(gate.size(), plan.size()));
  for (size_t f = 0; f < gaps.size(); ++f) gaps[f] = gate[f] && !plan[f];
  return gaps;
}

std::vector<int64_t> quietFrames(const SpeechPlan& plan, const Mask& pauseSkip) {
  const float threshold = quietThreshold(plan.levels);
  std::vector<int64_t> frames;
  for (size_t f = 0; f < plan.levels.size(); ++f) {
    // Frames beyond the end of the skip mask count as not skipped, so an empty mask is allowed.
    const bool skipped = f < pauseSkip.size() && pauseSkip[f];
    if (plan.gate[f] && plan.energies[f] > 0.0 && plan.levels[f] < threshold && !skipped) {
      frames.push_back(static_cast<int64_t>(f));
    }
  }
  return frames;
}

std::vector<int64_t> edgeFrames(const Mask& gaps, const SpeechPlan& plan) {
  const int64_t n = static_cast<int64_t>(gaps.size());
  std::vector<int64_t> frames;
  auto take = [&](int64_t from, int64_t to) {
    for (int64_t f = from; f < to; ++f) {
      if (plan.mask[f] && plan.energies[f] > 0.0) frames.push_back(f);
    }
  };
  for (const Run& run : runs(gaps)) {
    if (!run.value) continue;
    // For a gap over frames 3 to 8 this offers frames 0 to 2, and the next call offers 9 to 13.
    take(std::max<int64_t>(run.start - 5, 0), run.start);
    take(run.end, std::min<int64_t>(run.end + 5, n));
  }
  return frames;
}

std::vector<double> dipCurve(const Mask& gaps) {
  std::vector<double> curve(gaps.size(), 0.0);
  for (const Run& run : runs(gaps)) {
    if (!run.value) continue;
    for (int64_t f = run.start; f < run.end; ++f) {
      // A gap's first and last frame both have d = 0. Four frames in, the gain is -0.8 dB, or
      // about 0.912; only gaps of 61 frames or more reach -6 dB.
      const int64_t d = std::min(f - run.start, run.end - 1 - f);
      curve[f] = std::pow(10.0, -6.0 * std::min(static_cast<double>(d) / 30.0, 1.0) / 20.0);
    }
  }
  return curve;
}

RoomTonePlan planRoomTone(const TakeSource& restored, const SpeechPlan& plan, const Mask& pauseSkip,
                          bool roomTone) {
  const Mask gaps = gapMask(plan.gate, plan.mask);
  RoomTonePlan result;
  result.dip = dipCurve(gaps);
  // Measuring reads the take and runs a transform per chosen frame, so it is skipped when no gap
  // would use the result.
  if (roomTone && std::find(gaps.begin(), gaps.end(), true) != gaps.end()) {
    if (auto measured = room_tone::measure(restored, quietFrames(plan, pauseSkip), edgeFrames(gaps, plan),
                                           plan.gain)) {
      result.filter = std::move(measured->filter);
      result.roomToneDb = measured->levelDb;
    }
  }
  return result;
}

}  // namespace nrv::voice::clear_chain
