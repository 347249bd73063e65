// An echo-cancelled microphone for tests: a 440 Hz sine at -12 dBFS, 48 kHz
// mono float32 in blocks of 10 ms, delivered on a thread of its own on a
// steady schedule of hostSeconds().
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "recorder/platform/voice_route.h"

namespace nrv::recorder {

class SyntheticDevices;

class SyntheticVoiceRoute final : public VoiceRoute {
 public:
  // With `devices`, start() accepts only the microphones they list.
  explicit SyntheticVoiceRoute(std::shared_ptr<SyntheticDevices> devices = nullptr);

  bool speakersPlaying() override;
  // Throws deviceNotConnected for a microphone that is not listed,
  // deviceUnavailable when told to fail its start.
  std::unique_ptr<VoiceInput> start(const std::string& deviceUid, SampleSink samples, FailureSink failed) override;

  // Controls. Speakers play by default; false stands for headphones.
  void setSpeakersPlaying(bool playing);
  void setStartFails(bool fails);
  // Inputs started from now on stop `seconds` of host time after their
  // start: `failed` gets deviceNotConnected and delivery stops.
  void setFailAfter(std::optional<double> seconds);

  // How many inputs were started.
  int starts() const;

 private:
  const std::shared_ptr<SyntheticDevices> devices_;
  mutable std::mutex mutex_;
  bool speakers_ = true;
  bool startFails_ = false;
  std::optional<double> failAfter_;
  int starts_ = 0;
};

}  // namespace nrv::recorder
