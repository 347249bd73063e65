// A record stream of float32 48 kHz samples from one source, in blocks of
// 10 ms, each stamped on the hostSeconds() axis by a
// BlockStamps. The stream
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

#include "recorder/platform/block_stamps.h"
#include "recorder/platform/pulse/pulse_connection.h"

namespace nrv::recorder {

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
  // Stamps from the stream's frame count, placed by the server's timing
  // data (read when libpulse updates it, never the latency it interpolates
  // in between, which on some servers wanders by tens of milliseconds a
  // second) and by the moments the blocks were read.
  BlockStamps stamps_{RecordSettings::kRate};
  // The timing update measured last.
  timeval measuredAt_{};
  // Frames read and not yet handed out.
  std::vector<float> pending_;
  bool stopped_ = false;
};

}  // namespace nrv::recorder
