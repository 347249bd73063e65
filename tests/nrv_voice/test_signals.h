// Test signals of the voice tool's tests, all at 48 kHz: classifier rows,
// white noise, voiced bursts between faint noise, a speech-like swell and two
// plain tones.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "nrv_voice/dsp/normal_noise.h"
#include "nrv_voice/dsp/speech_classifier.h"

namespace nrv::test {

// One classifier row a second over `seconds`, all speech.
inline std::vector<voice::GateRow> speechRows(double seconds) {
  std::vector<voice::GateRow> rows;
  for (double t = 0; t < seconds; t += 1.0) rows.push_back({t, std::min(1.0, seconds - t), 1.0, 0.0});
  return rows;
}

// White noise of the given standard deviation; the same seed gives the same
// samples.
inline std::vector<float> noise(int64_t n, uint64_t seed, double scale = 0.3) {
  voice::NormalNoise g(seed);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = static_cast<float>(scale * g.next());
  return x;
}

// A voiced tone of 1 s, then 1.5 s of faint noise, over and over: the chain's
// plan keeps the tones and drops the gaps, which the gate still calls speech.
inline std::vector<float> bursts(int64_t count, double noise, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> x(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 48000;
    const double phase = std::fmod(t, 2.5);
    double v = noise * normal(random);
    if (phase < 1.0) {
      const double envelope = std::sin(M_PI * phase);
      for (int h = 1; h <= 8; ++h) v += 0.3 / h * envelope * std::sin(2 * M_PI * 180.0 * h * t);
    }
    x[static_cast<size_t>(i)] = static_cast<float>(v);
  }
  return x;
}

// Speech-like signal without DC: two tones under a slow swell.
inline std::vector<float> voiceLike(int64_t samples, double phase = 0) {
  std::vector<float> x(static_cast<size_t>(samples));
  for (int64_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 48000 + phase;
    const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 1.3 * t);
    x[static_cast<size_t>(i)] =
        static_cast<float>(swell * (0.25 * std::sin(2 * M_PI * 220.0 * t) + 0.1 * std::sin(2 * M_PI * 1830.0 * t)));
  }
  return x;
}

// Two sines, no DC: the model STFT's round trip is then the identity up to
// rounding.
inline std::vector<float> tones(int64_t samples) {
  std::vector<float> x(static_cast<size_t>(samples));
  for (int64_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 48000;
    x[static_cast<size_t>(i)] =
        static_cast<float>(0.3 * std::sin(2 * M_PI * 441.0 * t) + 0.2 * std::sin(2 * M_PI * 1234.5 * t + 1));
  }
  return x;
}

}  // namespace nrv::test
