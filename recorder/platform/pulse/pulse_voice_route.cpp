/*
 * Removes the speakers' sound from a microphone by recording two streams over one connection: the
 * microphone (near) and the monitor of the default sink (far). Both are cut into frames on the
 * loop thread; far frames are fed to the canceller as reference, and each near frame passes
 * through it and goes to the sample sink as mono. When the default sink changes, the far stream is
 * replaced while the near one runs on; losing the microphone or the server ends the input. A
 * separate query tells whether the default sink is heard in the room.
 */
#include "recorder/platform/pulse/pulse_voice_route.h"

#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "recorder/platform/platform_error.h"
#include "recorder/platform/pulse/echo_canceller.h"
#include "recorder/platform/pulse/pulse_record_stream.h"

namespace nrv::recorder {
namespace {

// Lowers the case of `text` only, so `word` must be given in lower case. The characters pass as
// unsigned char because tolower is undefined for negative values.
bool names(const std::string& text, const char* word) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(word) != std::string::npos;
}

PlatformError voiceError(PlatformErrorKind kind, const char* text) {
  return PlatformError(kind, text);
}

constexpr size_t kFrame = TenMillisecondFrames::kFrame;
constexpr double kFrameSeconds = TenMillisecondFrames::kFrameSeconds;

class PulseVoiceInput final : public VoiceInput {
 public:
  PulseVoiceInput(const std::string& uid, std::chrono::milliseconds limit, SampleSink samples, FailureSink failed)
      : connection_(limit), samples_(std::move(samples)), failed_(std::move(failed)) {
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    PulseConnection::Lock lock(connection_);
    const std::optional<PulseSourceFacts> source = connection_.source(uid, deadline);
    if (!source) {
      throw voiceError(PlatformErrorKind::deviceNotConnected, "That microphone is no longer connected.");
    }
    // The record stream divides by the frame size and the channel count, so a source with no
    // channels must not get that far.
    if (source->rate == 0 || source->channels == 0) {
      throw voiceError(PlatformErrorKind::deviceInUse, "Echo cancellation could not read the microphone.");
    }
    try {
      // Made before either stream: blocks can arrive while start() still waits, and heard() and
      // played() use the canceller without checking for it.
      canceller_.emplace();
    } catch (const std::exception&) {
      throw voiceError(PlatformErrorKind::deviceInUse, "Echo cancellation could not start.");
    }

    RecordSettings nearSettings;
    nearSettings.source = uid;
    // The source's own channel count and map keep the server from remixing, so the first channel
    // taken in add() is the microphone's own first channel.
    nearSettings.channels = source->channels;
    nearSettings.map = source->map;
    near_ = std::make_unique<PulseRecordStream>(
        connection_, nearSettings,
        [this, channels = source->channels](const float* block, size_t frames, double host) {
          heard(block, frames, channels, host);
        },
        [this] { end(); });
    if (!near_->start(deadline)) {
      // The destructor does not run after a throw from here, so the streams are stopped while the
      // lock is still held.
      stopStreams();
      throw voiceError(PlatformErrorKind::deviceInUse, "Echo cancellation could not use that microphone.");
    }
    const std::optional<std::string> sink = connection_.defaultSink(deadline);
    const std::optional<PulseSinkFacts> facts = sink ? connection_.sink(*sink, deadline) : std::nullopt;
    // The far stream has no `ended` callback, so a failure to start shows only as waitReady()
    // returning false. The order matters: attachFar() creates the stream that waitReady() is asked
    // about.
    if (!facts || facts->monitor.empty() || !attachFar(*facts) || !far_->waitReady(deadline)) {
      stopStreams();
      throw voiceError(PlatformErrorKind::deviceInUse, "Echo cancellation could not start.");
    }
    farSink_ = facts->name;

    connection_.onLost([this] { end(); });
    pa_context_set_subscribe_callback(
        connection_.context(),
        [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
          if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
            static_cast<PulseVoiceInput*>(data)->serverChanged();
          }
        },
        this);
    if (pa_operation* subscribed = pa_context_subscribe(connection_.context(), PA_SUBSCRIPTION_MASK_SERVER,
                                                        nullptr, nullptr)) {
      pa_operation_unref(subscribed);
    }
  }

  ~PulseVoiceInput() override { stop(); }

  void stop() override {
    PulseConnection::Lock lock(connection_);
    stopped_ = true;
    stopStreams();
  }

 private:
  // Under the lock.
  void stopStreams() {
    connection_.onLost(nullptr);
    pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
    if (near_) near_->stop();
    if (far_) far_->stop();
  }

  // A new far-end stream on `sink`'s monitor, connected; false when it
  // cannot be connected.
  bool attachFar(const PulseSinkFacts& sink) {
    RecordSettings settings;
    settings.source = sink.monitor;
    settings.channels = 1;
    // Samples left over from the previous sink must not be joined to the first ones of the new
    // sink.
    farFrames_.clear();
    // A far end that ends only leaves the echo in; the next default sink
    // brings a new one.
    far_ = std::make_unique<PulseRecordStream>(
        connection_, settings,
        [this](const float* block, size_t frames, double host) { played(block, frames, host); }, nullptr);
    // Connects without waiting, because serverChanged() leads here on the loop thread, and a wait
    // there would hold up the very loop that brings the answer. The constructor waits by itself.
    return far_->connect();
  }

  // On the loop thread, for each change of the server's settings: the far end
  // follows the default sink.
  void serverChanged() {
    if (stopped_ || ended_) return;
    pa_operation* asked = pa_context_get_server_info(
        connection_.context(),
        [](pa_context* context, const pa_server_info* info, void* data) {
          auto* self = static_cast<PulseVoiceInput*>(data);
          if (self->stopped_ || self->ended_ || !info || !info->default_sink_name) return;
          // The event covers other server settings too; the same default sink needs no new stream.
          if (info->default_sink_name == self->farSink_) return;
          // Noted before the sink's details arrive, so that another event for the same sink in the
          // meantime does not attach it twice.
          self->farSink_ = info->default_sink_name;
          if (pa_operation* sink = pa_context_get_sink_info_by_name(
                  context, info->default_sink_name,
                  [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
                    auto* self = static_cast<PulseVoiceInput*>(data);
                    // The server's answer ends with a call that has no sink and a positive eol,
                    // and an error gives a negative one; only the call that carries the sink goes
                    // on.
                    if (eol != 0 || !sink || self->stopped_ || self->ended_ || !sink->monitor_source_name) return;
                    if (self->far_) self->far_->stop();
                    PulseSinkFacts facts;
                    facts.name = sink->name;
                    facts.monitor = sink->monitor_source_name;
                    self->attachFar(facts);
                  },
                  self)) {
            pa_operation_unref(sink);
          }
        },
        this);
    if (asked) pa_operation_unref(asked);
  }

  // The far end's blocks, on the loop thread.
  void played(const float* block, size_t frames, double host) {
    farFrames_.add(block, frames, 1, host);
    farFrames_.drain([&](const float* frame, double frameHost) {
      canceller_->far(frame);
      // The moment the last far frame ends, which heard() measures its delay from.
      farEnd_ = frameHost + kFrameSeconds;
    });
  }

  // The microphone's blocks, on the loop thread.
  void heard(const float* block, size_t frames, size_t channels, double host) {
    nearFrames_.add(block, frames, channels, host);
    nearFrames_.drain([&](const float* frame, double frameHost) {
      // A new buffer for each frame, since it is moved into the sample handed out.
      std::vector<uint8_t> bytes(kFrame * sizeof(float));
      float* out = reinterpret_cast<float*>(bytes.data());
      // How far the far end received so far reaches past the start of this frame, in whole
      // milliseconds cut toward zero. With farEnd_ at 10.0625 s and the frame at 10.0 s it is 62;
      // it is negative when the far end lags behind, and 0 until the first far frame.
      const int delayMs = farEnd_ ? static_cast<int>((*farEnd_ - frameHost) * 1000) : 0;
      canceller_->near(frame, out, delayMs);
      samples_(audioSample(AudioFormat::float32(EchoCanceller::kRate, 1), std::move(bytes),
                           MediaTime::fromSeconds(frameHost, EchoCanceller::kRate)),
               frameHost);
    });
  }

  // On the loop thread: the microphone or the server went away.
  void end() {
    if (ended_ || stopped_) return;
    ended_ = true;
    stopStreams();
    if (failed_) failed_(nullptr);
  }

  // Declared before the streams, which hold a reference to it and are therefore destroyed first.
  PulseConnection connection_;
  SampleSink samples_;
  FailureSink failed_;
  std::optional<EchoCanceller> canceller_;
  std::unique_ptr<PulseRecordStream> near_;
  std::unique_ptr<PulseRecordStream> far_;
  std::string farSink_;
  TenMillisecondFrames nearFrames_;
  TenMillisecondFrames farFrames_;
  std::optional<double> farEnd_;
  bool stopped_ = false;
  bool ended_ = false;
};

}  // namespace

// Must compute host_ before the new samples are added, while samples_ holds just the kept ones. At
// 48000 frames a second, 240 kept frames would put host_ 5 ms before blockHost. Of a stereo block
// it takes the samples 0, 2, 4 and so on.
void TenMillisecondFrames::add(const float* block, size_t frames, size_t channels, double blockHost) {
  // The frames kept back end where this block starts: the frames' stamps
  // follow the blocks' at once, also when those start over from the clock.
  host_ = blockHost - static_cast<double>(samples_.size()) / EchoCanceller::kRate;
  // The first channel only: the others are dropped, not mixed.
  for (size_t i = 0; i < frames; ++i) samples_.push_back(block[i * channels]);
}

// One sign of headphones is enough for false, and Bluetooth counts as one whatever the other
// fields say. The port's name is a last resort: "analog-output-headphones" gives false, while
// "analog-output-speaker" or an empty name gives true if nothing else spoke against it.
bool playsIntoTheRoom(const PulseSinkFacts& sink) {
  if (sink.bus == "bluetooth") return false;
  if (sink.activePortIsHeadphones) return false;
  if (sink.formFactor == "headphone" || sink.formFactor == "headset") return false;
  return !names(sink.activePort, "headphone") && !names(sink.activePort, "headset");
}

PulseVoiceRoute::PulseVoiceRoute(std::chrono::milliseconds limit) : limit_(limit) {}

bool PulseVoiceRoute::speakersPlaying() {
  try {
    PulseConnection connection(limit_);
    const Deadline deadline = std::chrono::steady_clock::now() + limit_;
    // Declared after the connection, so the lock is released before the connection is closed.
    PulseConnection::Lock lock(connection);
    const std::optional<std::string> sink = connection.defaultSink(deadline);
    if (!sink) return true;
    const std::optional<PulseSinkFacts> facts = connection.sink(*sink, deadline);
    return !facts || playsIntoTheRoom(*facts);
  } catch (const std::exception&) {
    // Any doubt counts as speakers.
    return true;
  }
}

std::unique_ptr<VoiceInput> PulseVoiceRoute::start(const std::string& deviceUid, SampleSink samples,
                                                   FailureSink failed) {
  // Returns once both streams record, or throws; `samples` may already be called before it
  // returns.
  return std::make_unique<PulseVoiceInput>(deviceUid, limit_, std::move(samples), std::move(failed));
}

}  // namespace nrv::recorder
