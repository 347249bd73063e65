/*
 * Cleans a voice take offline: both takes are scaled by the original's peak, a keep-or-drop plan
 * is drawn per frame, and the restored take is masked with it and sent through repair, equalising,
 * levelling and limiting. Stages take the sample vector by value and hand it back, so one signal
 * moves down the chain and nothing is remembered between calls. The original serves only the gain,
 * the frame peaks and the sibilance comparison. The order of stages matters, because each one that
 * measures plans from the output of the stage before it.
 */
#include "nrv_voice/chain/reference_chain.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "nrv_voice/chain/dynamic_eq.h"
#include "nrv_voice/chain/filters.h"
#include "nrv_voice/chain/level_plan.h"
#include "nrv_voice/chain/limiter.h"
#include "nrv_voice/chain/sibilance.h"
#include "nrv_voice/chain/spectrogram.h"
#include "nrv_voice/chain/speech_plan.h"
#include "nrv_voice/chain/tilt_eq.h"
#include "nrv_voice/dsp/normal_noise.h"
#include "nrv_voice/dsp/speech_gate.h"
#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

namespace {

using clear_chain::kFrameSamples;
using Clock = std::chrono::steady_clock;

// With 480-sample frames this guarantees at least 50 whole frames, so the divisions by the frame
// count and the index frames - 1 further down are valid.
constexpr int64_t kShortest = 24000;

// One value per sample from one per frame: frame t / 480, the last frame's
// value past the last whole frame; then the 480-sample moving mean, the window
// the streamed chain's frame smoother uses.
template <typename FrameValue>
std::vector<double> smoothedPerSample(int64_t n, int64_t frames, FrameValue&& value) {
  std::vector<double> perSample(static_cast<size_t>(n));
  // Needs at least one frame. With n = 1000 and 2 frames, samples 960 to 999 would ask for frame 2
  // and are held at frame 1 instead.
  for (int64_t t = 0; t < n; ++t) perSample[t] = value(std::min(t / kFrameSamples, frames - 1));
  return movingMean(perSample, static_cast<int>(kFrameSamples), 1.0 / static_cast<double>(kFrameSamples));
}

// float(10 log10(sum of 32-bit powers over the bins + 1e-14)); -140 when empty.
std::vector<float> bandLevels(Spectrogram& spectrogram, std::span<const float> x, BinRange bins) {
  // One buffer serves all frames (513 bins for a 1024-point transform), so the callback reduces a
  // frame to its level before the next one arrives.
  std::vector<float> power(static_cast<size_t>(spectrogram.nfft / 2 + 1));
  std::vector<float> levels;
  levels.reserve(static_cast<size_t>(spectrogram.frameCount(static_cast<int64_t>(x.size()))));
  spectrogram.forEachPower(x, power, [&](int64_t, std::span<const float> p) {
    levels.push_back(static_cast<float>(clear_chain::bandLevel(p, bins)));
  });
  return levels;
}

}  // namespace

SibilanceRestored restoreSibilance(std::span<const float> original, std::vector<float> processed,
                                   uint64_t seed) {
  NRV_REQUIRE(original.size() == processed.size(), "sibilance restoration needs two signals of one length");
  const int64_t n = static_cast<int64_t>(processed.size());
  Spectrogram spectrogram(1024);
  const BinRange highBins = spectrogram.bins(5000, 10000);
  // The two high-band lists use the same bins and framing, so they can be compared frame by frame
  // to see how much level was lost.
  const std::vector<float> high = bandLevels(spectrogram, original, highBins);
  const std::vector<float> mid = bandLevels(spectrogram, original, spectrogram.bins(300, 3000));
  const std::vector<float> processedHigh = bandLevels(spectrogram, processed, highBins);
  clear_chain::SibilanceDetection detection =
      clear_chain::sibilance(high, mid, processedHigh, clear_chain::kSibilanceFramesPerSecond);
  if (detection.frames == 0) return {std::move(processed), 0};

  // A single generator runs through all the runs. The noise a run receives therefore depends on
  // the runs before it, and they must be handled in ascending order.
  NormalNoise noise(seed);
  for (const Run& run : clear_chain::sibilanceRuns(detection.curve, n)) {
    // The fill is computed with 4800 samples of context on either side, clipped to the signal: a
    // run from 2000 to 6000 reads 0 to 10800. The segment's length also sets how much noise is
    // drawn, so changing the margin changes the fill of later runs too.
    const int64_t a = std::max<int64_t>(run.start - 4800, 0);
    const int64_t z = std::min<int64_t>(run.end + 4800, n);
    // The segment comes from the original, while the fill is added straight into the processed
    // samples, so one run's fill never feeds the measurement of the next.
    clear_chain::addSibilanceFill(original.subspan(static_cast<size_t>(a), static_cast<size_t>(z - a)), a,
                                  run.start, run.end, noise, detection.curve, clear_chain::kSibilanceHop,
                                  std::span<float>(processed).subspan(static_cast<size_t>(run.start),
                                                                      static_cast<size_t>(run.end - run.start)));
  }
  return {std::move(processed), detection.frames};
}

TiltMatched matchTilt(std::vector<float> x, double withinDb, double strength) {
  Spectrogram spectrogram(clear_chain::kBandTransformSize);
  const std::vector<BinRange> bands = clear_chain::bandBins(spectrogram);
  clear_chain::BandMeasurements measured;
  std::vector<float> power(static_cast<size_t>(spectrogram.nfft / 2 + 1));
  // The equaliser can be planned only after the last frame, since frames are selected relative to
  // the loudest of the whole signal.
  spectrogram.forEachPower(x, power, [&](int64_t, std::span<const float> p) {
    clear_chain::bandFrame(p, bands, measured);
  });
  const clear_chain::Tilt tilt =
      clear_chain::tiltEqualiser(measured.levels, measured.energies, clear_chain::kBandCount, withinDb, strength);
  if (!tilt.taps) return {std::move(x), {}};
  return {convolveFFT(x, *tilt.taps), tilt.tiltDb};
}

std::vector<float> rideLevel(std::vector<float> x) {
  const int64_t n = static_cast<int64_t>(x.size());
  // Less than one whole frame leaves no gain to look up, so the samples pass unchanged.
  if (n < kFrameSamples) return x;
  const int64_t frames = n / kFrameSamples;
  std::vector<double> energies(static_cast<size_t>(frames), 0.0);
  int64_t position = 0;
  clear_chain::accumulateEnergy(x, position, energies);
  const std::vector<double> gains = clear_chain::levelGains(clear_chain::frameLevels(energies));
  // The gains are smoothed in decibels, before conversion to a factor. Halfway through a step from
  // 0 to 6 dB the gain is 3 dB, a factor of about 1.41.
  const std::vector<double> db = smoothedPerSample(n, frames, [&](int64_t f) { return gains[f]; });
  // The gain holds through pauses and steady speech: one power per change.
  double last = 0.0, gain = 1.0;
  // The starting pair of 0 dB and factor 1 agree with each other, so a stretch of zero gain at the
  // start needs no power at all.
  for (int64_t t = 0; t < n; ++t) {
    if (db[t] != last) {
      last = db[t];
      gain = std::pow(10.0, last / 20.0);
    }
    x[t] = static_cast<float>(gain * static_cast<double>(x[t]));
  }
  return x;
}

ReferenceChainResult referenceChain(std::span<const float> original, std::span<const float> restored,
                                    const std::vector<GateRow>& rows) {
  const Clock::time_point start = Clock::now();
  // All working arrays have this common length. It never exceeds the original's, so the resize at
  // the end can only add samples.
  const int64_t n = static_cast<int64_t>(std::min(original.size(), restored.size()));
  ReferenceChainResult result;
  if (n < kShortest) {
    result.samples.assign(original.size(), 0.0f);
    return result;
  }

  // The original's peak at -6 dBFS; the restored take gets the same gain.
  float peak = 0.0f;
  for (int64_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(original[i]));
  // A peak of 0.25 is about -12.04 dB, which gives a gain near 2.005 and a new peak near 0.501.
  // The 1e-12 keeps the logarithm finite when the original is silent.
  const double g = std::pow(10.0, (-6.0 - 20.0 * std::log10(static_cast<double>(peak) + 1e-12)) / 20.0);
  const float gain = static_cast<float>(g);
  std::vector<float> o(static_cast<size_t>(n)), r(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    o[i] = original[i] * gain;
    r[i] = restored[i] * gain;
  }

  // The plan, without pause skipping.
  const int64_t frames = n / kFrameSamples;
  std::vector<float> levels(static_cast<size_t>(frames)), peaks(static_cast<size_t>(frames));
  for (int64_t f = 0; f < frames; ++f) {
    // The level comes from the restored take and the peak from the original, over the same 480
    // samples. A restored frame held at 0.1 has a level of -20 dB; a silent one bottoms out at
    // -140 dB.
    double energy = 0.0;
    float framePeak = 0.0f;
    for (int64_t t = f * kFrameSamples; t < (f + 1) * kFrameSamples; ++t) {
      energy += static_cast<double>(r[t]) * static_cast<double>(r[t]);
      framePeak = std::max(framePeak, std::fabs(o[t]));
    }
    levels[f] = static_cast<float>(10.0 * std::log10(energy / static_cast<double>(kFrameSamples) + 1e-14));
    peaks[f] = static_cast<float>(20.0 * std::log10(static_cast<double>(framePeak) + 1e-12));
  }
  const Mask plan = clear_chain::speechPlan(levels, speechGate(rows, frames), std::span<const float>(peaks));
  const int64_t keptFrames = std::count(plan.begin(), plan.end(), true);
  result.kept = static_cast<double>(keptFrames) / static_cast<double>(frames);

  // The restored take cut to the plan with 10 ms ramps.
  {
    // Smoothing the 0 and 1 values turns each cut into a linear fade; the hard mask alone would
    // click at frame borders.
    const std::vector<double> m = smoothedPerSample(n, frames, [&](int64_t f) { return plan[f] ? 1.0 : 0.0; });
    for (int64_t t = 0; t < n; ++t) r[t] = static_cast<float>(m[t] * static_cast<double>(r[t]));
  }

  std::vector<float> x;
  // With no frame kept there is nothing to measure, so the planning stages are left out and their
  // result fields keep their defaults.
  if (keptFrames == 0) {
    x = std::move(r);
  } else {
    SibilanceRestored restoredSibilance = restoreSibilance(o, std::move(r), clear_chain::kFillerSeed);
    result.sibilanceFrames = restoredSibilance.frames;
    o = {};
    // The tilt is measured after the fill has been added, so the restored high band counts in the
    // spectrum being matched.
    TiltMatched tilted = matchTilt(std::move(restoredSibilance.samples), 30, 0.7);
    result.eqTiltDb = std::move(tilted.eqTiltDb);
    x = clear_chain::DynamicEq::mud().applyWhole(tilted.samples);
    // The level ride runs first, inside the argument, so the de-esser acts on speech that has
    // already been levelled.
    x = clear_chain::DynamicEq::deEsser().applyWhole(rideLevel(std::move(x)));
  }

  Biquad::highPass70().filter(x);
  Biquad::peaking(4000, 0.3, -3).filter(x);
  // The limiter follows both filters because they can change the peaks it has to hold.
  x = limit(x, clear_chain::StreamingLimiter::kCeiling, 2, 100);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Past the restored take's end: silence. fmin and fmax ignore a NaN operand.
  x.resize(original.size(), 0.0f);
  for (float& v : x) v = std::fmax(std::fmin(v, 1.0f), -1.0f);
  result.samples = std::move(x);
  return result;
}

}  // namespace nrv::voice::clear_chain
