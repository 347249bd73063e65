// What the synthetic sources share: a delivery thread paced on the host
// clock, and the stamps and tones they deliver.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "recorder/platform/sample.h"

namespace nrv::recorder {

// A thread that calls `tick` once every `interval` seconds of hostSeconds(),
// on a steady schedule from `origin`, sleeping interval / hostClockSpeed()
// in wall time between calls.
class PacedThread {
 public:
  // What a tick that comes too late does: video sources drop the ticks they
  // missed, as a camera drops frames; audio sources deliver every block,
  // late, so that their sound has no gaps.
  enum class Late { skip, deliverAll };

  // `tick(index, due)`: the index of the tick on the schedule and the host
  // time it was due at (origin + index × interval); returning false ends the
  // thread.
  using Tick = std::function<bool(int64_t index, double due)>;

  PacedThread() = default;
  PacedThread(const PacedThread&) = delete;
  PacedThread& operator=(const PacedThread&) = delete;
  ~PacedThread() { stop(); }

  // `origin` is a time on the hostSeconds() axis, usually now; the outputs
  // of one source share theirs.
  void start(double origin, double interval, Late late, Tick tick);
  // No tick is running or follows once it returns. Called from a tick, it
  // only ends the thread after that tick. Harmless when not started; may be
  // called from several threads.
  void stop();

 private:
  struct Control {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
  };
  std::mutex threadMutex_;  // guards control_ and thread_, never held while joining
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
  std::thread thread_;
};

// The end of a source whose outputs deliver on threads of their own (a
// stream's pictures and sound): once it has ended no output delivers, and
// the end is reported once, after every delivery under way has returned,
// so that nothing arrives after the report.
class DeliveryGate {
 public:
  // Calls `deliver` unless the source has ended. With `ends` true the source
  // ends here instead, and the first output to end it calls `report`, unless
  // close() came first. Returns whether the output goes on.
  bool pass(bool ends, const std::function<void()>& deliver, const std::function<void()>& report);
  // The source is being stopped: no report follows, and an output waiting
  // to report stops waiting (the caller joins its thread next).
  void close() { state_->closed.store(true); }

 private:
  // Shared with the outputs under way, so that an output whose report
  // stopped and destroyed the source touches nothing freed on its way out.
  struct State {
    std::atomic<int> inFlight{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> closed{false};
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A sample time on the host axis: nanoseconds for video, the audio rate for
// audio (the same as capture devices give).
MediaTime videoTime(double host);
MediaTime audioTime(double host, int rate);

// `frames` frames of a sine of `hz` at `dbfs` in float32, `channels`
// interleaved, starting at frame `first` of the tone, so that consecutive
// blocks join without a click.
std::vector<uint8_t> sineBlock(double hz, double dbfs, int rate, int channels, int64_t first, int frames);

}  // namespace nrv::recorder
