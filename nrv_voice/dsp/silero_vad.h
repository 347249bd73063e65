// The speech-detection network (Silero VAD v5, 16 kHz) and the analyzer that
// runs it over a 48 kHz take.
//
// Each step takes 512 new samples plus the last 64 of the step before and
// gives one speech probability: an STFT done as a strided convolution, four
// 1-D convolutions with ReLU, one LSTM cell whose state carries over to the
// next step, a 1x1 convolution and a sigmoid. The weights come from the
// converted model file (tools/convert_silero_vad.py).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "nrv_voice/dsp/speech_classifier.h"

namespace nrv::voice {

class SileroVad {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr int kStep = 512;
  static constexpr int kContext = 64;

  // Loads the weights; throws std::runtime_error whose text says which file is
  // missing or damaged and how to install it.
  explicit SileroVad(const std::filesystem::path& modelFile);
  ~SileroVad();
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  // The speech probability of each of `steps` consecutive blocks of 512
  // samples, continuing from the previous call. A step's result does not
  // depend on how the steps are split between calls.
  void process(const float* samples, size_t steps, float* probabilities);

 private:
  struct Weights;
  std::unique_ptr<Weights> weights_;
  std::vector<float> h_, c_, context_;
};

// Runs `SileroVad` over the take resampled to 16 kHz (libswresample) and
// reports, per window of 0.975 s, the label "speech" with the mean probability
// of the model steps that lie inside the window. A row is reported as soon as
// the window's samples have been fed; completing pads the last step with
// silence and reports every window that starts before the take's end.
std::unique_ptr<StreamAnalyzer> makeSileroAnalyzer(const std::filesystem::path& modelFile,
                                                   ResultsObserver& observer);

}  // namespace nrv::voice
