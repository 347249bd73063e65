// One connection to the sound server with a main loop on a thread of its
// own: the record streams of one capture live on it, and their callbacks run
// on that thread, never on the caller's.
//
// Every libpulse call on the connection is made while holding its lock
// (Lock); callbacks already run under it. The server is the one libpulse
// finds ($PULSE_SERVER, then the user's); none is ever started.
#pragma once

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace nrv::recorder {

using Deadline = std::chrono::steady_clock::time_point;

// What the server says about a source (a microphone or a sink's monitor).
struct PulseSourceFacts {
  std::string name;
  uint32_t rate = 0;
  uint8_t channels = 0;
  pa_channel_map map{};
};

// What the server says about a sink, as far as telling speakers from
// headphones goes.
struct PulseSinkFacts {
  std::string name;
  std::string monitor;  // its monitor source's name
  std::string bus;      // property "device.bus": "bluetooth", "usb", ...
  std::string formFactor;  // property "device.form_factor": "headphone", "speaker", ...
  std::string activePort;  // the active port's name, empty without ports
  bool activePortIsHeadphones = false;  // its type is headphones or headset
};

class PulseConnection {
 public:
  // Connects within `limit`. Throws PlatformError (device
  // unavailable) when no server answers or it refuses us.
  explicit PulseConnection(std::chrono::milliseconds limit);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  class Lock {
   public:
    explicit Lock(PulseConnection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }

  // Called on the loop thread, at most once, when the connection breaks after
  // it was made. Set under the lock.
  void onLost(std::function<void()> lost) { lost_ = std::move(lost); }

  // Under the lock: lets the loop run until `done` holds; false when the
  // deadline comes first.
  bool waitUntil(const std::function<bool()>& done, Deadline deadline);

  // Under the lock, each waiting at most until `deadline`; nothing when the
  // server does not know it or does not answer in time.
  std::optional<PulseSourceFacts> source(const std::string& name, Deadline deadline);
  std::optional<PulseSinkFacts> sink(const std::string& name, Deadline deadline);
  std::optional<std::string> defaultSink(Deadline deadline);

 private:
  void close();
  // Runs `operation` (made under the lock) until its callbacks set `done`.
  bool complete(pa_operation* operation, const bool& done, Deadline deadline);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
  std::function<void()> lost_;
};

}  // namespace nrv::recorder
