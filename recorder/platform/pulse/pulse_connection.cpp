/*
 * Runs a libpulse context on a threaded main loop and makes its asynchronous queries look like
 * blocking calls. The constructor connects and waits for the context to become ready; after that a
 * query starts an operation, and its callback fills an answer on the caller's stack while the wait
 * lets go of the loop's lock between checks. The same lock guards the lost handler and the ready
 * flag against the loop thread. Closing silences the callbacks first and only then stops the
 * thread.
 */
#include "recorder/platform/pulse/pulse_connection.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <thread>

#include "recorder/platform/platform_error.h"

namespace nrv::recorder {
namespace {

PlatformError unavailable(const std::string& why) {
  return PlatformError(PlatformErrorKind::deviceUnavailable,
                       "The sound server is not available: " + why);
}

std::string text(const char* value) { return value ? value : ""; }

std::string property(const pa_proplist* list, const char* key) { return text(pa_proplist_gets(list, key)); }

}  // namespace

PulseConnection::PulseConnection(std::chrono::milliseconds limit) {
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throw unavailable("no main loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "nrv-recorder");
  if (!context_) {
    // A constructor that throws gets no destructor call, so the loop is freed by hand.
    pa_threaded_mainloop_free(loop_);
    throw unavailable("no context");
  }
  // Installed before connecting, so no state change is missed.
  pa_context_set_state_callback(
      context_,
      [](pa_context* context, void* data) {
        auto* self = static_cast<PulseConnection*>(data);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) self->ready_ = true;
        // A failure before the context was ever ready is left to the constructor, which throws;
        // the handler is for later breaks only.
        if (!PA_CONTEXT_IS_GOOD(state) && self->ready_ && self->lost_) {
          // Moved out before the call, so that a further state change cannot call it twice and the
          // handler may replace lost_ while it runs.
          std::function<void()> lost = std::move(self->lost_);
          self->lost_ = nullptr;
          lost();
        }
      },
      this);
  bool connected = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                   pa_threaded_mainloop_start(loop_) >= 0;
  // The timeout text is the default; it is replaced below if the context turns out to have failed.
  std::string why = connected ? "it did not answer in time" : pa_strerror(pa_context_errno(context_));
  if (connected) {
    Lock lock(*this);
    // The wait also ends when the context fails, so ready_ is tested again to tell success from
    // refusal.
    connected = waitUntil([&] { return ready_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }, deadline) &&
                ready_;
    if (!connected && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      why = pa_strerror(pa_context_errno(context_));
    }
  }
  if (!connected) {
    close();
    throw unavailable(why);
  }
}

PulseConnection::~PulseConnection() { close(); }

// Does nothing the second time, since loop_ is null by then.
void PulseConnection::close() {
  if (!loop_) return;
  {
    // The lock must be released before the loop is stopped: stopping waits for the loop thread,
    // which needs that lock to finish.
    Lock lock(*this);
    // Disconnecting on purpose changes the state too, so the handler and the callback are removed
    // first and no loss is reported.
    lost_ = nullptr;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
  }
  pa_threaded_mainloop_stop(loop_);
  pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
  context_ = nullptr;
}

bool PulseConnection::waitUntil(const std::function<bool()>& done, Deadline deadline) {
  // Only start-up waits here, so a short poll is simpler than a timer that
  // signals the loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The loop thread can only run callbacks while the lock is free; without this gap `done` would
    // never change.
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(loop_);
  }
  return true;
}

// A null operation, one that could not be created, counts as no answer.
bool PulseConnection::complete(pa_operation* operation, const bool& done, Deadline deadline) {
  if (!operation) return false;
  // `done` is a reference to the caller's flag, so this sees the callback's write. The operation's
  // own state ends the wait when it is cancelled, for example by a lost connection.
  const bool finished = waitUntil(
      [&] { return done || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
  // After a timeout the callback must not fire any more, because it would write to an answer that
  // has left the stack.
  pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return finished && done;
}

std::optional<PulseSourceFacts> PulseConnection::source(const std::string& name, Deadline deadline) {
  struct Answer {
    std::optional<PulseSourceFacts> facts;
    bool done = false;
  } answer;
  pa_operation* operation = pa_context_get_source_info_by_name(
      context_, name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* a = static_cast<Answer*>(data);
        // libpulse calls this once for the item with eol at 0 and again with a nonzero eol at the
        // end or on an error, so an unknown name finishes with the facts still empty.
        if (eol != 0 || !info) {
          a->done = true;
          return;
        }
        a->facts = PulseSourceFacts{text(info->name), info->sample_spec.rate, info->sample_spec.channels,
                                    info->channel_map};
      },
      &answer);
  if (!complete(operation, answer.done, deadline)) return std::nullopt;
  return answer.facts;
}

std::optional<PulseSinkFacts> PulseConnection::sink(const std::string& name, Deadline deadline) {
  struct Answer {
    std::optional<PulseSinkFacts> facts;
    bool done = false;
  } answer;
  pa_operation* operation = pa_context_get_sink_info_by_name(
      context_, name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* a = static_cast<Answer*>(data);
        if (eol != 0 || !info) {
          a->done = true;
          return;
        }
        PulseSinkFacts facts;
        facts.name = text(info->name);
        facts.monitor = text(info->monitor_source_name);
        facts.bus = property(info->proplist, PA_PROP_DEVICE_BUS);
        facts.formFactor = property(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
        // Sinks without ports leave the port name empty and the headphones flag false.
        if (info->active_port) {
          facts.activePort = text(info->active_port->name);
          facts.activePortIsHeadphones = info->active_port->type == PA_DEVICE_PORT_TYPE_HEADPHONES ||
                                         info->active_port->type == PA_DEVICE_PORT_TYPE_HEADSET;
        }
        a->facts = std::move(facts);
      },
      &answer);
  if (!complete(operation, answer.done, deadline)) return std::nullopt;
  return answer.facts;
}

std::optional<std::string> PulseConnection::defaultSink(Deadline deadline) {
  struct Answer {
    std::optional<std::string> name;
    bool done = false;
  } answer;
  pa_operation* operation = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* a = static_cast<Answer*>(data);
        // A missing or empty default leaves the name unset, so the caller gets nothing rather than
        // an empty string.
        if (info && info->default_sink_name && *info->default_sink_name) a->name = info->default_sink_name;
        a->done = true;
      },
      &answer);
  if (!complete(operation, answer.done, deadline)) return std::nullopt;
  return answer.name;
}

}  // namespace nrv::recorder
