#include "recorder/platform/pulse/pulse_microphones.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <functional>

#include "recorder/platform/platform_error.h"

namespace nrv::recorder {
namespace {

// What one visit to the server learnt.
struct ServerAnswer {
  CaptureAuthorization access = CaptureAuthorization::unknown;
  std::vector<CaptureDeviceInfo> microphones;
  std::optional<std::string> defaultSource;
};

enum class Ask { accessOnly, everything };

// A main loop and a context on it, run in slices until something is done or
// the deadline passes.
class Visit {
 public:
  explicit Visit(std::chrono::milliseconds limit) : deadline_(std::chrono::steady_clock::now() + limit) {
    loop_ = pa_mainloop_new();
    if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "nrv-recorder");
  }
  ~Visit() {
    if (context_) {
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

ServerAnswer askServer(std::chrono::milliseconds limit, Ask ask) {
  ServerAnswer answer;
  Visit visit(limit);
  pa_context* context = visit.context();
  if (context == nullptr) return answer;
  const auto refused = [&] {
    return pa_context_errno(context) == PA_ERR_ACCESS ? CaptureAuthorization::denied : CaptureAuthorization::unknown;
  };
  // Never start a server of our own.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    answer.access = refused();
    return answer;
  }
  const bool settled = visit.runUntil([&] {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled) return answer;
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    answer.access = refused();
    return answer;
  }
  answer.access = CaptureAuthorization::authorized;
  if (ask == Ask::accessOnly) return answer;

  bool serverDone = false;
  bool sourcesDone = false;
  struct Progress {
    ServerAnswer* answer;
    bool* serverDone;
    bool* sourcesDone;
  } progress{&answer, &serverDone, &sourcesDone};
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
        if (info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) return;
        CaptureDeviceInfo microphone;
        microphone.uniqueId = info->name ? info->name : "";
        microphone.name = info->description ? info->description : microphone.uniqueId;
        microphone.hasAudio = true;
        p->answer->microphones.push_back(std::move(microphone));
      },
      &progress);
  const bool answered = server && sources && visit.runUntil([&] {
    return (serverDone && sourcesDone) || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
  });
  if (server) {
    pa_operation_cancel(server);
    pa_operation_unref(server);
  }
  if (sources) {
    pa_operation_cancel(sources);
    pa_operation_unref(sources);
  }
  if (!answered || !serverDone || !sourcesDone) {
    answer.microphones.clear();
    answer.defaultSource.reset();
  }
  return answer;
}

}  // namespace

PulseMicrophones::PulseMicrophones(std::chrono::milliseconds limit) : limit_(limit) {}

PulseMicrophones::Listing PulseMicrophones::listing() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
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

std::optional<std::string> PulseMicrophones::defaultDevice(MediaType type) {
  if (type != MediaType::audio) return std::nullopt;
  return listing().defaultSource;
}

std::unique_ptr<CaptureSession> PulseMicrophones::open(const std::string&, FailureSink) {
  throw PlatformError(platform::kCaptureDomain, platform::kCaptureDeviceUnavailable,
                      "Microphone capture on PulseAudio is not built yet.");
}

CaptureAuthorization PulseMicrophones::authorization() { return askServer(limit_, Ask::accessOnly).access; }

}  // namespace nrv::recorder
