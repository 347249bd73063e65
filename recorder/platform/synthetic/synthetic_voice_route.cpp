/*
 * Stands in for a microphone with echo cancellation by producing a steady tone in 10 ms blocks.
 * Starting checks the device and the configured failure, then creates an input whose paced thread
 * calls the sample sink until it is stopped or its set failure time comes. The controls share one
 * mutex with start().
 */
#include "recorder/platform/synthetic/synthetic_voice_route.h"

#include <algorithm>
#include <atomic>

#include "recorder/platform/host_clock.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/synthetic/synthetic_devices.h"
#include "recorder/platform/synthetic/synthetic_pacing.h"

namespace nrv::recorder {
namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;  // 10 ms

class SyntheticVoiceInput final : public VoiceInput {
 public:
  SyntheticVoiceInput(SampleSink samples, FailureSink failed, std::optional<double> failAfter)
      : samples_(std::move(samples)), failed_(std::move(failed)), failAfter_(failAfter) {
    const double origin = hostSeconds();
    // Started in the constructor's body, when the sinks and failAfter_ that the callback reads are
    // already set.
    thread_.start(
        origin, static_cast<double>(kBlock) / kRate, PacedThread::Late::deliverAll, [this](int64_t index, double due) {
          // Measured in audio produced, not in time passed: with 0.25, blocks 0 to 24 are
          // delivered and block 25, which begins at 0.25 s, reports the failure instead.
          if (failAfter_ && static_cast<double>(index * kBlock) / kRate >= *failAfter_) {
            if (failed_) {
              failed_(std::make_exception_ptr(PlatformError(
                  PlatformErrorKind::deviceNotConnected, "The microphone stopped.")));
            }
            return false;
          }
          // The block's first sample number is passed along, 1440 for block 3, so each block is
          // asked for at its own place in the tone.
          samples_(audioSample(AudioFormat::float32(kRate, 1), sineBlock(440, -12, kRate, 1, index * kBlock, kBlock),
                               audioTime(due, kRate)),
                   due);
          return true;
        });
  }

  ~SyntheticVoiceInput() override { stop(); }

  void stop() override { thread_.stop(); }

 private:
  const SampleSink samples_;
  const FailureSink failed_;
  const std::optional<double> failAfter_;
  PacedThread thread_;  // last: stopped before the sinks go
};

}  // namespace

SyntheticVoiceRoute::SyntheticVoiceRoute(std::shared_ptr<SyntheticDevices> devices) : devices_(std::move(devices)) {}

bool SyntheticVoiceRoute::speakersPlaying() {
  std::lock_guard lock(mutex_);
  return speakers_;
}

std::unique_ptr<VoiceInput> SyntheticVoiceRoute::start(const std::string& deviceUid, SampleSink samples,
                                                       FailureSink failed) {
  // Without a device list, any id is accepted. The lookup comes before the lock, so mutex_ is not
  // held during the call into devices_.
  if (devices_) {
    const auto microphones = devices_->devices(MediaType::audio);
    if (std::none_of(microphones.begin(), microphones.end(),
                     [&](const CaptureDeviceInfo& d) { return d.uniqueId == deviceUid; })) {
      throw PlatformError(PlatformErrorKind::deviceNotConnected,
                          "That microphone is no longer connected.");
    }
  }
  std::lock_guard lock(mutex_);
  if (startFails_) {
    throw PlatformError(PlatformErrorKind::deviceUnavailable,
                        "Echo cancellation could not start.");
  }
  // Counts only starts that passed both checks.
  ++starts_;
  // The input keeps its own copy of failAfter_, so setFailAfter() affects later starts, not a
  // running input.
  return std::make_unique<SyntheticVoiceInput>(std::move(samples), std::move(failed), failAfter_);
}

void SyntheticVoiceRoute::setSpeakersPlaying(bool playing) {
  std::lock_guard lock(mutex_);
  speakers_ = playing;
}

void SyntheticVoiceRoute::setStartFails(bool fails) {
  std::lock_guard lock(mutex_);
  startFails_ = fails;
}

void SyntheticVoiceRoute::setFailAfter(std::optional<double> seconds) {
  std::lock_guard lock(mutex_);
  failAfter_ = seconds;
}

int SyntheticVoiceRoute::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace nrv::recorder
