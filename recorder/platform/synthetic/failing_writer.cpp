/*
 * Wraps the writer of one chosen file so that it refuses samples from a set time or count on,
 * while writers of other files are returned as they are. Calls go through to the inner writer
 * until append() meets the failure point; from then on failed_ decides status, error, readiness
 * and append. Ending, finishing and cancelling still reach the inner writer.
 */
#include "recorder/platform/synthetic/failing_writer.h"

#include <atomic>
#include <cerrno>

#include "recorder/platform/platform_error.h"

namespace nrv::recorder {
namespace {

class FailingWriter final : public AssetWriter {
 public:
  FailingWriter(std::unique_ptr<AssetWriter> inner, WriterFailure failure)
      : inner_(std::move(inner)), failure_(std::move(failure)) {}

  bool addVideoInput(const VideoSettings& settings) override { return inner_->addVideoInput(settings); }
  bool addAudioInput(const AudioSettings& settings) override { return inner_->addAudioInput(settings); }
  bool startWriting() override { return inner_->startWriting(); }
  void startSession(MediaTime at) override { inner_->startSession(at); }

  WriterStatus status() const override { return failed_.load() ? WriterStatus::failed : inner_->status(); }
  std::exception_ptr error() const override { return failed_.load() ? error_ : inner_->error(); }

  bool readyForMoreMediaData(MediaKind kind) const override {
    return !failed_.load() && inner_->readyForMoreMediaData(kind);
  }

  bool append(MediaKind kind, const Sample& sample) override {
    if (failed_.load()) return false;
    const MediaTime at = sample.presentationTime();
    // The first valid time of either kind is the origin for both, so a later sample that starts
    // before it gives a negative distance and does not trip the limit.
    if (!first_ && at.valid()) first_ = at.seconds();
    const bool bySeconds =
        failure_.afterSeconds && first_ && at.valid() && at.seconds() - *first_ >= *failure_.afterSeconds;
    // With afterSamples 3, samples 0 to 2 pass and the fourth is refused; 0 refuses the very
    // first.
    const bool bySamples = failure_.afterSamples && appended_ >= *failure_.afterSamples;
    if (bySeconds || bySamples) {
      // Storing the atomic flag last publishes error_, so a thread that sees failed_ set can read
      // it without a lock.
      error_ = std::make_exception_ptr(PlatformError::posix(EIO));
      failed_.store(true);
      return false;
    }
    ++appended_;
    return inner_->append(kind, sample);
  }

  void endSession(MediaTime at) override { inner_->endSession(at); }
  void markAsFinished(MediaKind kind) override { inner_->markAsFinished(kind); }
  void finishWriting() override { inner_->finishWriting(); }
  void cancelWriting() override { inner_->cancelWriting(); }

 private:
  const std::unique_ptr<AssetWriter> inner_;
  const WriterFailure failure_;
  // Plain members that only append() touches, so its calls must not overlap.
  std::optional<double> first_;
  int64_t appended_ = 0;
  // error_ is set before failed_ and never again.
  std::exception_ptr error_;
  std::atomic<bool> failed_{false};
};

}  // namespace

AssetWriterFactory failingWriters(AssetWriterFactory inner, WriterFailure failure) {
  return [inner = std::move(inner), failure = std::move(failure)](const std::filesystem::path& path,
                                                                  FileType type) -> std::unique_ptr<AssetWriter> {
    auto writer = inner(path, type);
    // Only the last path component counts, so the directory does not matter.
    if (path.filename() != failure.fileName) return writer;
    return std::make_unique<FailingWriter>(std::move(writer), failure);
  };
}

}  // namespace nrv::recorder
