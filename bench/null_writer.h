// A track writer that takes every sample and writes nothing, for measuring
// the recorder apart from encoding, and for tests and fuzzers whose checks do
// not depend on the encoder (a 720p encoder takes a while to start).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "recorder/platform/asset_writer.h"
#include "recorder/platform/platform_error.h"

namespace nrv::recorder {

// Takes every sample and writes nothing; with `frameWait` it waits that many
// seconds on each video frame, as a slow encoder would.
class NullWriter final : public AssetWriter {
 public:
  explicit NullWriter(double frameWait = 0) : frameWait_(frameWait) {}
  bool addVideoInput(const VideoSettings&) override { return true; }
  bool addAudioInput(const AudioSettings&) override { return true; }
  bool startWriting() override {
    status_ = WriterStatus::writing;
    return true;
  }
  void startSession(MediaTime) override {}
  WriterStatus status() const override { return status_; }
  std::exception_ptr error() const override { return nullptr; }
  bool readyForMoreMediaData(MediaKind) const override { return status_ == WriterStatus::writing; }
  bool append(MediaKind kind, const Sample&) override {
    if (kind == MediaKind::video && frameWait_ > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(frameWait_));
    }
    return true;
  }
  void endSession(MediaTime) override {}
  void markAsFinished(MediaKind) override {}
  void finishWriting() override { status_ = WriterStatus::completed; }
  void cancelWriting() override { status_ = WriterStatus::cancelled; }

 private:
  double frameWait_;
  WriterStatus status_ = WriterStatus::unknown;
};

// An AssetWriterFactory of null writers that first make their (empty) file
// the way the real writers do, so that a recording's files, and a file that
// is already there, behave as with real encoding.
inline std::unique_ptr<AssetWriter> openNullWriter(const std::filesystem::path& path, FileType) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw PlatformError::posix(errno);
  ::close(fd);
  return std::make_unique<NullWriter>();
}

}  // namespace nrv::recorder
