/*
 * Wraps the WebRTC audio processing module with only its echo canceller configured. Speaker frames
 * go in through the reverse stream, and microphone frames then come out with the echo reduced.
 * Both paths share the module's state, and each call handles exactly one frame.
 */
#include "recorder/platform/pulse/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <stdexcept>

namespace nrv::recorder {
namespace {

const webrtc::StreamConfig kMono(EchoCanceller::kRate, 1);

}  // namespace

EchoCanceller::EchoCanceller() {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  processing_.reset(webrtc::AudioProcessing::Create(config));
  if (!processing_) throw std::runtime_error("the echo canceller could not be made");
  // Input, output and both reverse streams share one format, so nothing is resampled or mixed.
  const webrtc::ProcessingConfig streams = {{kMono, kMono, kMono, kMono}};
  if (processing_->Initialize(streams) != webrtc::AudioProcessing::kNoError ||
      processing_->echo_cancellation()->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
      // The lightest suppression: while both ends talk, it keeps the most of
      // the user's voice.
      processing_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) !=
          webrtc::AudioProcessing::kNoError ||
      processing_->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError) {
    throw std::runtime_error("the echo canceller could not be set up");
  }
}

// Defined here because the header only forward-declares the module, and deleting it needs the full
// type.
EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::far(const float* frame) {
  const float* in[] = {frame};
  // The module insists on writing a reverse output; this copy is thrown away.
  float copy[kFrame];
  float* out[] = {copy};
  processing_->ProcessReverseStream(in, kMono, kMono, out);
}

bool EchoCanceller::near(const float* frame, float* out, int delayMs) {
  // Out-of-range hints are clamped: -20 becomes 0 and 700 becomes 500.
  processing_->set_stream_delay_ms(std::clamp(delayMs, 0, 500));
  const float* in[] = {frame};
  float* dest[] = {out};
  if (processing_->ProcessStream(in, kMono, kMono, dest) == webrtc::AudioProcessing::kNoError) return true;
  if (out != frame) std::copy(frame, frame + kFrame, out);
  return false;
}

}  // namespace nrv::recorder
