// The tests' platform writer: it keeps what it is given instead of encoding
// it, and fails, refuses or waits where the test tells it to. Every writer a
// factory makes shares one WriterRecord with the test, so the test can change
// the behaviour between calls and read what was done.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recorder/platform/asset_writer.h"
#include "tests/recorder/support/gate.h"

namespace nrv::test {

using recorder::AssetWriter;
using recorder::AssetWriterFactory;
using recorder::FileType;
using recorder::MediaKind;
using recorder::MediaTime;
using recorder::Sample;
using recorder::WriterStatus;

// The writer runs on the thread of whoever drives it (an encoder thread, the
// matte's worker), so it touches the record under `mutex`; a test reads the
// record under it too while such a thread may still run.
struct WriterRecord {
  // How the writer behaves; the test may change these between calls.
  bool refuseVideoInput = false;
  bool refuseAudioInput = false;
  bool startFails = false;
  bool ready = true;  // what readyForMoreMediaData answers
  // Appends from this one on (counting from 0, all kinds together) are
  // refused and the writer fails.
  std::optional<int> failFromAppend;
  bool finishFails = false;      // a writing writer fails instead of completing
  std::exception_ptr error;      // what error() answers
  std::shared_ptr<Gate> gate;    // each append waits here first, outside the lock

  // What was done to it.
  WriterStatus status = WriterStatus::unknown;
  std::vector<std::pair<MediaKind, Sample>> appended;  // taken samples, in order
  int appendCalls = 0;
  std::optional<MediaTime> sessionStart, sessionEnd;
  bool finished = false;
  bool cancelled = false;
  // The calls that matter for ordering against other threads: "append" (on
  // entry), "appended" (the sample taken or refused), "finish", "cancel".
  std::vector<std::string> calls;

  std::mutex mutex;

  // Presentation times of the taken samples of one kind, in seconds.
  std::vector<double> times(MediaKind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<double> out;
    for (const auto& [k, sample] : appended) {
      if (k == kind) out.push_back(sample.presentationTime().seconds());
    }
    return out;
  }
  size_t appendedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return appended.size();
  }
  std::vector<std::string> callsSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

class RecordingWriter final : public AssetWriter {
 public:
  explicit RecordingWriter(std::shared_ptr<WriterRecord> record) : r_(std::move(record)) {}

  bool addVideoInput(const recorder::VideoSettings&) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    return !r_->refuseVideoInput;
  }
  bool addAudioInput(const recorder::AudioSettings&) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    return !r_->refuseAudioInput;
  }
  bool startWriting() override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    if (r_->startFails) return false;
    r_->status = WriterStatus::writing;
    return true;
  }
  void startSession(MediaTime at) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->sessionStart = at;
  }
  WriterStatus status() const override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    return r_->status;
  }
  std::exception_ptr error() const override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    return r_->error;
  }
  bool readyForMoreMediaData(MediaKind) const override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    return r_->ready;
  }
  bool append(MediaKind kind, const Sample& sample) override {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard<std::mutex> lock(r_->mutex);
      r_->calls.push_back("append");
      gate = r_->gate;
    }
    if (gate) gate->pass();
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->calls.push_back("appended");
    const int number = r_->appendCalls++;
    if (r_->failFromAppend && number >= *r_->failFromAppend) {
      r_->status = WriterStatus::failed;
      return false;
    }
    r_->appended.emplace_back(kind, sample);
    return true;
  }
  void endSession(MediaTime at) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->sessionEnd = at;
  }
  void markAsFinished(MediaKind) override {}
  void finishWriting() override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->calls.push_back("finish");
    r_->finished = true;
    if (r_->status == WriterStatus::writing) {
      r_->status = r_->finishFails ? WriterStatus::failed : WriterStatus::completed;
    }
  }
  void cancelWriting() override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->calls.push_back("cancel");
    r_->cancelled = true;
    r_->status = WriterStatus::cancelled;
  }

 private:
  std::shared_ptr<WriterRecord> r_;
};

// Writers for every path that all share `record`.
inline AssetWriterFactory recordingWriters(std::shared_ptr<WriterRecord> record) {
  return [record = std::move(record)](const std::filesystem::path&, FileType) {
    return std::make_unique<RecordingWriter>(record);
  };
}

}  // namespace nrv::test
