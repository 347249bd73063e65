/*
 * The constructor does the whole setup under the connection's lock: it looks up the default sink,
 * takes its monitor and starts a record stream on it, or throws. From then on blocks go from the
 * loop thread to the sample sink. Either stop() or end() closes the stream, and stopped_ keeps
 * end() from reporting a failure after stop() or a second time.
 */
#include "recorder/platform/pulse/pulse_system_audio.h"

#include "recorder/platform/platform_error.h"
#include "recorder/platform/pulse/pulse_record_stream.h"

namespace nrv::recorder {
namespace {

constexpr uint8_t kChannels = 2;

PlatformError noOutput(const std::string& why) {
  return PlatformError(PlatformErrorKind::deviceNotConnected,
                       "The system's sound cannot be recorded: " + why);
}

class PulseSystemAudioStream final : public SystemAudioStream {
 public:
  PulseSystemAudioStream(std::chrono::milliseconds limit, SampleSink samples, FailureSink failed)
      : connection_(limit), samples_(std::move(samples)), failed_(std::move(failed)) {
    // The connection is made before this line and does not count against the deadline, which the
    // lookups and the stream's start share: with a limit of 2000 ms, lookups that take 1500 leave
    // 500 for the start.
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    PulseConnection::Lock lock(connection_);
    const std::optional<std::string> sink = connection_.defaultSink(deadline);
    if (!sink) throw noOutput("there is no sound output");
    const std::optional<PulseSinkFacts> facts = connection_.sink(*sink, deadline);
    if (!facts || facts->monitor.empty()) throw noOutput("the sound output has no monitor");
    RecordSettings settings;
    settings.source = facts->monitor;
    settings.channels = kChannels;
    const AudioFormat format = AudioFormat::float32(RecordSettings::kRate, kChannels);
    stream_ = std::make_unique<PulseRecordStream>(
        connection_, settings,
        [this, format](const float* samples, size_t frames, double host) {
          const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
          // The samples lie in the stream's own buffer, which it trims after handing out its
          // blocks, so the sink gets a copy.
          std::vector<uint8_t> copy(bytes, bytes + frames * format.bytesPerFrame);
          samples_(audioSample(format, std::move(copy), MediaTime::fromSeconds(host, RecordSettings::kRate)), host);
        },
        [this] { end(); });
    if (!stream_->start(deadline)) {
      // A constructor that throws skips the destructor, and the lock is released before the
      // members go, so the stream is stopped here while the lock is held.
      stream_->stop();
      throw noOutput("its monitor did not start");
    }
    connection_.onLost([this] { end(); });
  }
  ~PulseSystemAudioStream() override { stop(); }

  void stop() override {
    PulseConnection::Lock lock(connection_);
    stopped_ = true;
    connection_.onLost(nullptr);
    if (stream_) stream_->stop();
  }

 private:
  // On the loop thread.
  void end() {
    if (stopped_) return;
    stopped_ = true;
    // Stopped but not destroyed: end() may be running inside this stream's own callback.
    stream_->stop();
    if (failed_) {
      failed_(std::make_exception_ptr(
          PlatformError(PlatformErrorKind::deviceGone, "The system's sound stopped.")));
    }
  }

  PulseConnection connection_;
  SampleSink samples_;
  FailureSink failed_;
  std::unique_ptr<PulseRecordStream> stream_;
  bool stopped_ = false;
};

}  // namespace

PulseSystemAudio::PulseSystemAudio(std::chrono::milliseconds limit) : limit_(limit) {}

std::unique_ptr<SystemAudioStream> PulseSystemAudio::start(SampleSink samples, FailureSink failed) {
  return std::make_unique<PulseSystemAudioStream>(limit_, std::move(samples), std::move(failed));
}

}  // namespace nrv::recorder
