// The clear-voice tap: writes the microphone, while it is recorded, into the
// raw take "mic-voice.f32" of the recording folder, so the voice tool can
// follow the growing file and make the clear voice during the recording.
//
// The file is the voice tool's raw take: headerless native (little-endian)
// float32, one channel, 48 000 samples a second, sample count = size / 4.
// Every buffer is converted to that format and placed at the sample index its
// session time gives, so the take stays on the recording's timeline: a gap of
// more than 10 ms is filled with zeros, an overlap of more than 10 ms is cut
// off the buffer's start, and smaller jitter is absorbed. The first samples
// written are placed exactly (zeros before them however short the gap).
//
// The tap must never endanger the recording. It works on a queue of its own
// and switches itself off for good when it fails (one line "clear voice tap
// off: <why>" on standard error; after a failure in writing the file is
// emptied), when the disk keeps less than 2 GiB free, or, silently, when it
// falls 1000 buffers behind. The recording goes on without it; the controller
// learns the outcome only from finish().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "recorder/capture/recorder_error.h"
#include "recorder/platform/sample.h"
#include "recorder/capture/serial_queue.h"

struct SwrContext;

namespace nrv::recorder {

class VoiceTap {
 public:
  static constexpr char kFileName[] = "mic-voice.f32";
  // Its entry in the manifest's "files".
  static constexpr char kManifestKey[] = "micVoice";
  static constexpr double kRate = 48000.0;
  static constexpr int64_t kReserveBytes = 2'147'483'648;  // free space the disk must keep
  static constexpr double kDrainSeconds = 5.0;
  static constexpr int kBacklogLimit = 1000;    // buffers
  static constexpr int64_t kTolerance = 480;    // samples of gap or overlap absorbed (10 ms)
  static constexpr int64_t kZeroBlock = 48000;  // samples of one zero-fill write
  static constexpr int64_t kCheckEvery = 96000;  // samples written between free-space checks

  // Free bytes of the volume that holds a file's folder; nothing when unknown
  // (then no check is made).
  using FreeBytes = std::function<std::optional<int64_t>(const std::filesystem::path&)>;

  // Creates the take at `path`, empty, and opens it for writing. The file
  // must not exist yet. Throws RecorderError "writer-failed" "Cannot prepare
  // the clear voice." when it cannot be made.
  explicit VoiceTap(std::filesystem::path path);
  ~VoiceTap();
  VoiceTap(const VoiceTap&) = delete;
  VoiceTap& operator=(const VoiceTap&) = delete;

  // Replaces the free-space query; before the first offer only.
  void setFreeBytes(FreeBytes freeBytes) { freeBytes_ = std::move(freeBytes); }

  // Hands over one microphone sample stamped with its session time. Returns at
  // once; the conversion and the write happen on the tap's queue.
  void offer(const Sample& sample, double sessionTime);

  // Drains the queue and closes the file, waiting at most `timeout` seconds.
  // True when the take is complete and usable.
  bool finish(double timeout = kDrainSeconds);

  // Stops the tap and closes the file, which stays where it is.
  void cancel();

  // Whether the tap has switched itself off (or was cancelled).
  bool off() const;

  const std::filesystem::path& path() const { return path_; }

  // The take's index of a buffer starting at `sessionTime`: the nearest
  // sample, halves away from zero.
  static int64_t sampleIndex(double sessionTime);

 private:
  struct Buffer {
    AudioFormat format;
    std::shared_ptr<const std::vector<uint8_t>> data;
    int64_t count = 0;
  };

  void write(const Buffer& buffer, double sessionTime);
  void append(const float* samples, int64_t count);
  void switchOff(const std::string& why);
  void closeFile();

  const std::filesystem::path path_;
  int fd_ = -1;
  // Touched only on the queue.
  SwrContext* converter_ = nullptr;
  std::optional<AudioFormat> source_;
  int64_t written_ = 0;
  int64_t checkedAt_ = 0;
  std::vector<float> zeros_;
  FreeBytes freeBytes_;

  mutable std::mutex lock_;  // guards failed_ and waiting_
  bool failed_ = false;
  int waiting_ = 0;

  // Last, so its thread is joined before anything it uses goes away.
  SerialQueue work_{"recorder.voice"};
};

}  // namespace nrv::recorder
