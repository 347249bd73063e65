// A media file writer that encodes on a thread of its own.
//
// Appending only queues the sample, so the recording's samples queue never
// waits for an encoder, and the screen's and the camera's files are encoded
// at the same time. The queue is short: while it is full the writer is not
// ready for more of that kind and the track writer drops the sample, as a
// real-time writer does. A failure of the encoder shows in status() and
// error() from then on, and the next append is refused.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "recorder/platform/asset_writer.h"

namespace nrv::recorder {

class ThreadedWriter final : public AssetWriter {
 public:
  // Samples of each kind waiting for the encoder, at most.
  static constexpr size_t kVideoQueue = 6;
  static constexpr size_t kAudioQueue = 256;

  // `threadName` names the encoder's thread (at most 15 bytes are kept), so
  // its cost shows apart from other tracks' in the process's thread list.
  explicit ThreadedWriter(std::unique_ptr<AssetWriter> inner, std::string threadName = "recorder.encode");
  ~ThreadedWriter() override;

  bool addVideoInput(const VideoSettings& settings) override;
  bool addAudioInput(const AudioSettings& settings) override;
  bool startWriting() override;
  void startSession(MediaTime at) override;
  WriterStatus status() const override;
  std::exception_ptr error() const override;
  bool readyForMoreMediaData(MediaKind kind) const override;
  bool append(MediaKind kind, const Sample& sample) override;
  void endSession(MediaTime at) override;
  void markAsFinished(MediaKind kind) override;
  void finishWriting() override;
  void cancelWriting() override;

 private:
  std::string threadName_;
  struct Step {
    enum class Kind { append, endSession, markAsFinished, finish } kind;
    MediaKind media = MediaKind::video;
    Sample sample;
    MediaTime at;
  };

  void run();
  void push(Step step);
  void stopThread();

  std::unique_ptr<AssetWriter> inner_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Step> steps_;
  size_t queued_[2] = {0, 0};  // by MediaKind
  bool finished_[2] = {false, false};
  bool stopping_ = false;
  bool finishDone_ = false;
  // What the encoder thread last saw of the inner writer.
  WriterStatus status_ = WriterStatus::unknown;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace nrv::recorder
