/*
 * Cuts one band of a signal by an amount that follows, frame by frame, how far a detector band
 * stands above its reference. Band energies become a wanted cut in dB, the cut is smoothed over
 * time into a state of 0 or below, and the state times a per-bin weight becomes each bin's gain.
 * The streaming and whole-array forms share the cut law and the weights but each has its own
 * smoothing loop, so a change to one loop must be made in the other. Frames must be handled in
 * order, since each state builds on the last.
 */
#include "nrv_voice/chain/dynamic_eq.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nrv_voice/chain/power_of_ten.h"

namespace nrv::voice::clear_chain {

namespace {

// Frames per second at this transform size: 48000 / hop.
double framesPerSecond(int size) { return 48000.0 / static_cast<double>(size / 4); }

// The trip through float is part of the law: both forms round the level here, so they agree. The
// energy must be above 0; the callers' added 1e-14 puts the floor at -140 dB.
double levelDb(double energy) { return static_cast<double>(static_cast<float>(10.0 * std::log10(energy))); }

// The smoothing step toward the target -cut.
double smoothed(double state, double cut, double attack, double release) {
  // The state is negative and the cut positive, so a state above -cut still has to deepen. With
  // the de-esser, a cut of 8 moves the state from 0 to -8 * (1 - 0.368), about -5.06 dB, in one
  // frame; if the next cut is 0, release brings it back to about -4.55.
  const double c = state > -cut ? attack : release;
  return state * c - cut * (1.0 - c);
}

}  // namespace

DynamicEq DynamicEq::deEsser() {
  return {1024, {5000, 9000}, std::nullopt, -23, 4, 8, {3500, 12500}, 0.3, 1, 50};
}

// With this ratio 1 - 1/ratio rounds to exactly 1, so the whole excess is cut: 10 dB over the
// reference gives 10 - 7.5 = 2.5 dB.
DynamicEq DynamicEq::mud() {
  return {2048, {250, 500}, Band{1000, 4000}, 7.5, std::numeric_limits<double>::max(), 4,
          {200, 650}, 0.4, 15, 80};
}

double DynamicEq::attack() const {
  // A time constant shorter than one frame counts as one frame. The de-esser's 1 ms is 0.1875
  // frames at 187.5 frames a second, so its coefficient is e^-1, about 0.368.
  return std::exp(-1.0 / std::max(attackMs / 1000.0 * framesPerSecond(size), 1.0));
}

double DynamicEq::release() const {
  return std::exp(-1.0 / std::max(framesPerSecond(size) * (releaseMs / 1000.0), 1.0));
}

// The ramps lie inside the cut band. For the de-esser, 4000 Hz is 0.193 octaves above the 3500 Hz
// edge, giving a weight of 0.193 / 0.3, about 0.64; full weight starts near 4309 Hz.
std::vector<double> DynamicEq::binWeights() const {
  Spectrogram spectrogram(size);
  std::vector<double> weights(spectrogram.frequencies.size());
  for (size_t k = 0; k < weights.size(); ++k) {
    const double f = spectrogram.frequencies[k];
    const double o = f <= 1.0 ? 1.0 : f;  // DC is taken at 1 Hz
    // Octaves inside the nearer edge; negative outside the band.
    const double d = std::min(std::log2(cut.second / o), std::log2(o / cut.first));
    if (taperOctaves > 0) {
      double w = d / taperOctaves;
      if (!(w >= 0.0)) w = 0.0;  // also a NaN
      weights[k] = std::min(w, 1.0);
    } else {
      weights[k] = d >= 0 ? 1.0 : 0.0;
    }
  }
  return weights;
}

BinRange DynamicEq::detectorBins(const Spectrogram& spectrogram) const {
  return spectrogram.bins(detector.first, detector.second);
}

BinRange DynamicEq::referenceBins(const Spectrogram& spectrogram) const {
  // The upper bound is exclusive, so the + 1 takes in the last bin. The whole spectrum includes
  // the detector band, so the level difference does not rise above 0 and allowedDb has to be
  // negative to have an effect.
  if (!reference) return {0, spectrogram.nfft / 2 + 1};
  return spectrogram.bins(reference->first, reference->second);
}

double DynamicEq::cutFromEnergies(double detector, double reference) const {
  // For the de-esser, a detector at -20 dB against the reference is 3 dB over the allowed -23, and
  // the cut is 0.75 * 3 = 2.25 dB.
  const double excess = (1.0 - 1.0 / ratio) * ((levelDb(detector) - levelDb(reference)) - allowedDb);
  if (excess < 0) return maxCutDb > 0 ? 0.0 : maxCutDb;
  // A NaN excess fails the test above and is returned by std::min, so it is not mistaken for a cut
  // of 0.
  return std::min(excess, maxCutDb);
}

double DynamicEq::cutDb(std::span<const float> power, BinRange det, BinRange ref) const {
  auto energy = [&](BinRange bins) {
    double sum = 0.0;
    for (int k = bins.lower; k < bins.upper; ++k) sum += power[k];
    return sum + 1e-14;
  };
  return cutFromEnergies(energy(det), energy(ref));
}

double DynamicEq::cutDb(std::span<const float> re, std::span<const float> im, BinRange det,
                        BinRange ref) const {
  auto energy = [&](BinRange bins) {
    double sum = 0.0;
    // The products stay 32-bit and only the sum is 64-bit; widening them first would break the
    // match with the whole-array form.
    for (int k = bins.lower; k < bins.upper; ++k) sum += re[k] * re[k] + im[k] * im[k];
    return sum + 1e-14;
  };
  return cutFromEnergies(energy(det), energy(ref));
}

std::vector<double> DynamicEq::frameTargets(std::span<const float> x) const {
  Spectrogram spectrogram(size);
  const BinRange det = detectorBins(spectrogram), ref = referenceBins(spectrogram);
  std::vector<float> power(static_cast<size_t>(size / 2 + 1));
  std::vector<double> targets;
  targets.reserve(static_cast<size_t>(spectrogram.frameCount(static_cast<int64_t>(x.size()))));
  spectrogram.forEachPower(x, power, [&](int64_t, std::span<const float> p) { targets.push_back(-cutDb(p, det, ref)); });
  return targets;
}

std::vector<double> DynamicEq::smoothTargets(std::span<const double> targets) const {
  const double a = attack(), r = release();
  std::vector<double> states(targets.size());
  double state = 0.0;
  for (size_t l = 0; l < targets.size(); ++l) {
    // The same rule as in `smoothed`, written with target = -cut.
    const double c = targets[l] < state ? a : r;
    state = state * c + targets[l] * (1.0 - c);
    states[l] = state;
  }
  return states;
}

std::vector<float> DynamicEq::applyWhole(std::span<const float> x) const {
  std::vector<double> states = smoothTargets(frameTargets(x));
  Spectrogram spectrogram(size);
  return spectrogram.apply(x, binWeights(), states);
}

// The bin ranges are taken from stft_'s spectrogram, so stft_ must stay declared before them in
// the class.
StreamingDynamicEq::StreamingDynamicEq(const DynamicEq& eq, int64_t length)
    : stft_(eq.size, length, true),
      eq_(eq),
      det_(eq.detectorBins(stft_.spectrogram())),
      ref_(eq.referenceBins(stft_.spectrogram())),
      weights_(eq.binWeights()),
      attack_(eq.attack()),
      release_(eq.release()) {
  for (size_t k = 0; k < weights_.size(); ++k) {
    // Collected in rising order, which puts bins of equal weight side by side for the shared gain
    // in frameGain.
    if (weights_[k] > 0) weighted_.push_back(static_cast<int>(k));
  }
}

std::vector<float> StreamingDynamicEq::push(std::span<const float> samples) {
  return stft_.push(samples, [this](int64_t, std::span<float> re, std::span<float> im) { frameGain(re, im); });
}

// Uses the same callback as push, so the last frames continue from the state the earlier ones
// left.
std::vector<float> StreamingDynamicEq::finish() {
  return stft_.finish([this](int64_t, std::span<float> re, std::span<float> im) { frameGain(re, im); });
}

void StreamingDynamicEq::frameGain(std::span<float> re, std::span<float> im) {
  // Measured before the bins are scaled, so the cut does not influence its own detector. The state
  // is updated even when the frame is then left untouched.
  state_ = smoothed(state_, eq_.cutDb(re, im, det_, ref_), attack_, release_);
  // A cut this small gives every bin 10^(e) with |e| <= 5e-11, which rounds
  // to exactly 1.0f: the frame stays as it is, bit for bit, without the powers.
  if (std::fabs(state_) < 1e-9) return;
  // Neighbouring bins of equal weight (the flat middle of the cut band)
  // share one gain.
  double exponent = std::numeric_limits<double>::quiet_NaN();
  // The exponent starts as NaN, which equals nothing, so the first bin computes its own gain and
  // this 1 is not applied.
  float g = 1.0f;
  for (int k : weighted_) {
    // A state of -6 dB at weight 0.5 gives an exponent of -0.15 and a gain of about 0.708.
    const double e = state_ * weights_[k] / 20.0;
    if (e != exponent) {
      exponent = e;
      g = PowerOfTen(e).rounded();
    }
    re[k] *= g;
    im[k] *= g;
  }
}

}  // namespace nrv::voice::clear_chain
