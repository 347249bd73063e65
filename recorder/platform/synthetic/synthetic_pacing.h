// What the synthetic sources share: a delivery thread paced on the host
// clock, and the stamps and tones they deliver.
#pragma once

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
  // only ends the thread after that tick. Harmless when not started.
  void stop();

 private:
  struct Control {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
  };
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
  std::thread thread_;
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
