/*
 * Lists the sound server's microphones and records from one of them. Listing and the access check
 * use a brief connection whose main loop runs on the calling thread, and the listing is cached for
 * a moment. Recording instead keeps a connection with its own loop thread, where samples pass from
 * the record stream to the sink. The connection's lock guards the session's flags, which decide
 * whether a stream that ended is reported as a failure or was simply stopped.
 */
#include "recorder/platform/pulse/pulse_microphones.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <functional>

#include "recorder/platform/platform_error.h"
#include "recorder/platform/pulse/pulse_record_stream.h"

namespace nrv::recorder {
namespace {

// What one visit to the server learnt.
struct ServerAnswer {
  // Stays unknown when the server gives no clear verdict, such as on a timeout.
  CaptureAuthorization access = CaptureAuthorization::unknown;
  std::vector<CaptureDeviceInfo> microphones;
  std::optional<std::string> defaultSource;
};

enum class Ask { accessOnly, everything };

// A main loop and a context on it, run in slices until something is done or
// the deadline passes.
class Visit {
 public:
  // One deadline covers the whole visit, so time spent connecting is taken from the queries that
  // follow.
  explicit Visit(std::chrono::milliseconds limit) : deadline_(std::chrono::steady_clock::now() + limit) {
    loop_ = pa_mainloop_new();
    // Without a loop the context stays null too, so checking the context alone is enough for the
    // caller.
    if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "nrv-recorder");
  }
  ~Visit() {
    if (context_) {
      // The context goes before the loop, whose API it uses.
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  pa_context* context() const { return context_; }

  // Runs the loop until `done` holds; false at the deadline or when the
  // loop fails.
  bool runUntil(const std::function<bool()>& done) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The time left, in microseconds, caps how long the poll may sleep, so a silent server
      // cannot hold the caller past the deadline.
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
    return true;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Connects, reads access from how the connection attempt ended and, when asked for everything,
// runs both queries in one wait. Failures come back as an incomplete answer rather than an
// exception.
ServerAnswer askServer(std::chrono::milliseconds limit, Ask ask) {
  ServerAnswer answer;
  Visit visit(limit);
  pa_context* context = visit.context();
  if (context == nullptr) return answer;
  const auto refused = [&] {
    // Only an explicit access error means denied; a server that is absent or broken says nothing
    // about permission.
    return pa_context_errno(context) == PA_ERR_ACCESS ? CaptureAuthorization::denied : CaptureAuthorization::unknown;
  };
  // Never start a server of our own.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    answer.access = refused();
    return answer;
  }
  // Settled means ready or failed; the states in between keep the loop running.
  const bool settled = visit.runUntil([&] {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled) return answer;
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    answer.access = refused();
    return answer;
  }
  // A ready context is what counts as authorized; no recording is tried.
  answer.access = CaptureAuthorization::authorized;
  if (ask == Ask::accessOnly) return answer;

  bool serverDone = false;
  bool sourcesDone = false;
  struct Progress {
    ServerAnswer* answer;
    bool* serverDone;
    bool* sourcesDone;
  } progress{&answer, &serverDone, &sourcesDone};
  // Both requests are sent before any waiting, so their replies share the remaining time.
  pa_operation* server = pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* p = static_cast<Progress*>(data);
        if (info && info->default_source_name && *info->default_source_name) {
          p->answer->defaultSource = info->default_source_name;
        }
        *p->serverDone = true;
      },
      &progress);
  pa_operation* sources = pa_context_get_source_info_list(
      context,
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* p = static_cast<Progress*>(data);
        if (eol != 0) {
          *p->sourcesDone = true;
          return;
        }
        // Monitor sources carry what a sink plays, so they are not listed as microphones.
        if (info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) return;
        CaptureDeviceInfo microphone;
        microphone.uniqueId = info->name ? info->name : "";
        microphone.name = info->description ? info->description : microphone.uniqueId;
        microphone.hasAudio = true;
        p->answer->microphones.push_back(std::move(microphone));
      },
      &progress);
  // A broken context ends the wait as well, which is why both flags are checked again below.
  const bool answered = server && sources && visit.runUntil([&] {
    return (serverDone && sourcesDone) || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
  });
  if (server) {
    // Cancelled even after a timeout, so that no callback can reach the local variables behind
    // `progress`.
    pa_operation_cancel(server);
    pa_operation_unref(server);
  }
  if (sources) {
    pa_operation_cancel(sources);
    pa_operation_unref(sources);
  }
  // Half an answer is dropped whole, so a default never appears without its list; access stays
  // authorized, as the connection itself succeeded.
  if (!answered || !serverDone || !sourcesDone) {
    answer.microphones.clear();
    answer.defaultSource.reset();
  }
  return answer;
}

// One microphone's record stream on a connection of its own.
class PulseMicrophoneSession final : public CaptureSession {
 public:
  // Connecting and looking up the source each get the full limit, so with a limit of 2 seconds
  // this may take about 4. Throws when either fails.
  PulseMicrophoneSession(const std::string& uniqueId, std::chrono::milliseconds limit, FailureSink failed)
      : limit_(limit), connection_(limit), failed_(std::move(failed)) {
    PulseConnection::Lock lock(connection_);
    const std::optional<PulseSourceFacts> facts =
        connection_.source(uniqueId, std::chrono::steady_clock::now() + limit);
    // The source may have vanished since it was listed, and one without channels cannot be
    // recorded.
    if (!facts || facts->channels == 0) {
      throw PlatformError(PlatformErrorKind::deviceNotConnected,
                          "That microphone is no longer connected.");
    }
    settings_.source = uniqueId;
    settings_.channels = facts->channels;
    settings_.map = facts->map;
    connection_.onLost([this] {
      end(std::make_exception_ptr(PlatformError(PlatformErrorKind::soundServerGone,
                                                "The sound server went away.")));
    });
  }
  ~PulseMicrophoneSession() override { stop(); }

  bool addVideoOutput(int, SampleSink) override { return false; }
  bool addAudioOutput(SampleSink sink) override {
    PulseConnection::Lock lock(connection_);
    sink_ = std::move(sink);
    return true;
  }

  void start() override {
    PulseConnection::Lock lock(connection_);
    // A second start does nothing, and a stopped session cannot be started again.
    if (stream_ || stopped_) return;
    const AudioFormat format = AudioFormat::float32(RecordSettings::kRate, settings_.channels);
    stream_ = std::make_unique<PulseRecordStream>(
        connection_, settings_,
        [this, format](const float* samples, size_t frames, double host) {
          if (!sink_) return;
          const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
          // The sink receives a copy of its own, so the sample does not depend on the stream's
          // buffer after this callback.
          std::vector<uint8_t> copy(bytes, bytes + frames * format.bytesPerFrame);
          sink_(audioSample(format, std::move(copy), MediaTime::fromSeconds(host, RecordSettings::kRate)), host);
        },
        [this] { end(nullptr); });
    // running_ is set only once this returns, so a stream that ends during start-up is not passed
    // to failed_; the caller learns of it from running().
    running_ = stream_->start(std::chrono::steady_clock::now() + limit_);
    if (!running_) stream_->stop();
  }

  bool running() override {
    PulseConnection::Lock lock(connection_);
    return running_ && !ended_;
  }

  // Taking the lock keeps the loop thread's callbacks out while the flags change. stopped_ is set
  // first, so an end caused by this stop is not reported.
  void stop() override {
    PulseConnection::Lock lock(connection_);
    stopped_ = true;
    connection_.onLost(nullptr);
    if (stream_) stream_->stop();
  }

 private:
  // On the loop thread: the source went away (no error: the device is gone)
  // or the server did (`error`).
  void end(std::exception_ptr error) {
    // Losing the server may end the stream as well; the first report wins and later ones are
    // ignored.
    if (ended_ || stopped_) return;
    ended_ = true;
    if (stream_) stream_->stop();
    // A null error tells the receiver that the device went away, a set one that the server did.
    if (running_ && failed_) failed_(error);
  }

  std::chrono::milliseconds limit_;
  // Declared before stream_, so it is destroyed after the stream that records on it.
  PulseConnection connection_;
  FailureSink failed_;
  RecordSettings settings_;
  SampleSink sink_;
  std::unique_ptr<PulseRecordStream> stream_;
  bool running_ = false;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace

PulseMicrophones::PulseMicrophones(std::chrono::milliseconds limit) : limit_(limit) {}

// The mutex is held during the query, so callers that arrive together wait for one visit and share
// its result.
PulseMicrophones::Listing PulseMicrophones::listing() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // The age counts from the end of the last visit: an answer from second 10.0 still serves at
  // 10.9, while a call at 11.2 asks again. An empty result from a failed visit is kept just as
  // long.
  if (!listedAt_ || now - *listedAt_ > std::chrono::seconds(1)) {
    ServerAnswer answer = askServer(limit_, Ask::everything);
    last_ = {std::move(answer.microphones), std::move(answer.defaultSource)};
    listedAt_ = std::chrono::steady_clock::now();
  }
  return last_;
}

std::vector<CaptureDeviceInfo> PulseMicrophones::devices(MediaType type) {
  if (type != MediaType::audio) return {};
  return listing().microphones;
}

// Uses the same cached listing as devices(), so calls made close together normally describe the
// same moment.
std::optional<std::string> PulseMicrophones::defaultDevice(MediaType type) {
  if (type != MediaType::audio) return std::nullopt;
  return listing().defaultSource;
}

std::unique_ptr<CaptureSession> PulseMicrophones::open(const std::string& uniqueId, FailureSink failed) {
  return std::make_unique<PulseMicrophoneSession>(uniqueId, limit_, std::move(failed));
}

// Asks the server every time, past the cache, so a change in access shows at once; it may block
// for up to the limit.
CaptureAuthorization PulseMicrophones::authorization() { return askServer(limit_, Ask::accessOnly).access; }

}  // namespace nrv::recorder
