// A record stream of float32 48 kHz samples from one source, in blocks of
// 10 ms or a little more, each stamped on the hostSeconds() axis. The stream
// never moves to another source: when its own goes away, it ends.
//
// Threads: made, started and stopped under the connection's lock; its
// callbacks run on the connection's loop thread.
#pragma once

#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recorder/platform/pulse/pulse_connection.h"

namespace nrv::recorder {

// Stamps for the consecutive blocks of one stream. Each block starts where
// the previous one ended, corrected slowly towards the time measured through
// the stream's latency: by the mean of the measured offsets over the first
// 20 s, then by a running average over about 20 s. So stamps neither jitter
// nor wander with the latency's noise (which, followed closely, moved a take
// by more than 10 ms back and forth), yet follow a device whose clock runs
// apart from the host's. Measurements more than 20 ms off are ignored,
// unless they stay that far off for three seconds: then the stamps start
// over from them.
class BlockStamps {
 public:
  explicit BlockStamps(double rate) : rate_(rate) {}
  // The stamp of a block of `frames` whose first frame was measured at
  // `measured` host seconds.
  double next(double measured, size_t frames);

 private:
  double rate_;
  std::optional<double> expected_;
  int farBlocks_ = 0;
  int64_t averaged_ = 0;  // measurements since the stamps (re)started
};

struct RecordSettings {
  static constexpr uint32_t kRate = 48000;
  static constexpr size_t kBlockFrames = 480;  // 10 ms

  std::string source;
  uint8_t channels = 1;
  // The source's channel map for its own channel count; the standard map
  // for `channels` when absent.
  std::optional<pa_channel_map> map;
};

class PulseRecordStream {
 public:
  // Interleaved frames, `frames` of them, the first recorded at `host`.
  using Blocks = std::function<void(const float* samples, size_t frames, double host)>;

  // `ended`: the stream ended by itself (its source went away, the server
  // killed it); called at most once, never after stop().
  PulseRecordStream(PulseConnection& connection, RecordSettings settings, Blocks blocks, std::function<void()> ended);
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  // Under the lock: connects and waits until it records; false when it
  // could not.
  bool start(Deadline deadline);
  // Under the lock, also on the loop thread: connects without waiting; a
  // stream that then fails to record reports it through `ended`.
  bool connect();
  // Under the lock, after connect(): waits until it records; false when it
  // could not.
  bool waitReady(Deadline deadline);
  // Under the lock: no callback runs or follows once it returns.
  void stop();

 private:
  void read();
  void changed();

  PulseConnection& connection_;
  RecordSettings settings_;
  Blocks blocks_;
  std::function<void()> ended_;
  pa_stream* stream_ = nullptr;
  BlockStamps stamps_{RecordSettings::kRate};
  // Frames read and not yet handed out, the first recorded at pendingHost_.
  std::vector<float> pending_;
  double pendingHost_ = 0;
  // The first reads of a stream time it badly (off by up to a fragment):
  // until kSettleReads reads are in, the frames wait, and then start at the
  // median of where those reads put them.
  static constexpr int kSettleReads = 5;
  int settleReads_ = 0;
  std::vector<double> settleOffsets_;
  bool stopped_ = false;
};

}  // namespace nrv::recorder
