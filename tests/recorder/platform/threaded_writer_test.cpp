// The writer that encodes on its own thread: a short queue, failures that
// show on the next call, and a finish that waits for everything queued.
#include "recorder/platform/ffmpeg/threaded_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace nrv::recorder {
namespace {

// An inner writer whose appends wait until the test lets them go.
class GatedWriter final : public AssetWriter {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int appended = 0;
  int failAt = -1;
  bool finished = false;
  WriterStatus state = WriterStatus::unknown;

  void letGo() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }

  bool addVideoInput(const VideoSettings&) override { return true; }
  bool addAudioInput(const AudioSettings&) override { return true; }
  bool startWriting() override {
    state = WriterStatus::writing;
    return true;
  }
  void startSession(MediaTime) override {}
  WriterStatus status() const override { return state; }
  std::exception_ptr error() const override {
    return state == WriterStatus::failed ? std::make_exception_ptr(std::runtime_error("broken")) : nullptr;
  }
  bool readyForMoreMediaData(MediaKind) const override { return state == WriterStatus::writing; }
  bool append(MediaKind, const Sample&) override {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return open; });
    if (appended++ == failAt) {
      state = WriterStatus::failed;
      return false;
    }
    return true;
  }
  void endSession(MediaTime) override {}
  void markAsFinished(MediaKind) override {}
  void finishWriting() override {
    finished = true;
    if (state == WriterStatus::writing) state = WriterStatus::completed;
  }
  void cancelWriting() override { state = WriterStatus::cancelled; }
};

Sample frame() { return videoSample(PixelBuffer::make(2, 2), MediaTime{0, 30}, MediaTime{1, 30}); }

TEST(ThreadedWriter, AShortQueueThenNotReady) {
  auto inner = std::make_unique<GatedWriter>();
  GatedWriter& gate = *inner;
  ThreadedWriter writer(std::move(inner));
  ASSERT_TRUE(writer.startWriting());
  // One frame is in the encoder's hands, kVideoQueue more wait.
  int taken = 0;
  for (int i = 0; i < 10 && writer.readyForMoreMediaData(MediaKind::video); ++i) {
    ASSERT_TRUE(writer.append(MediaKind::video, frame()));
    ++taken;
  }
  EXPECT_GE(taken, static_cast<int>(ThreadedWriter::kVideoQueue));
  EXPECT_LE(taken, static_cast<int>(ThreadedWriter::kVideoQueue) + 1);
  EXPECT_TRUE(writer.readyForMoreMediaData(MediaKind::audio));
  gate.letGo();
  writer.finishWriting();
  EXPECT_EQ(gate.appended, taken);
  EXPECT_TRUE(gate.finished);
  EXPECT_EQ(writer.status(), WriterStatus::completed);
}

TEST(ThreadedWriter, AFailureShowsOnTheNextCall) {
  auto inner = std::make_unique<GatedWriter>();
  GatedWriter& gate = *inner;
  gate.failAt = 0;
  ThreadedWriter writer(std::move(inner));
  ASSERT_TRUE(writer.startWriting());
  gate.letGo();
  ASSERT_TRUE(writer.append(MediaKind::video, frame()));
  writer.finishWriting();
  EXPECT_EQ(writer.status(), WriterStatus::failed);
  EXPECT_NE(writer.error(), nullptr);
  EXPECT_FALSE(writer.append(MediaKind::video, frame()));
}

TEST(ThreadedWriter, CancelDropsWhatWaits) {
  auto inner = std::make_unique<GatedWriter>();
  GatedWriter& gate = *inner;
  ThreadedWriter writer(std::move(inner));
  ASSERT_TRUE(writer.startWriting());
  ASSERT_TRUE(writer.append(MediaKind::video, frame()));
  ASSERT_TRUE(writer.append(MediaKind::video, frame()));
  gate.letGo();
  writer.cancelWriting();
  EXPECT_EQ(writer.status(), WriterStatus::cancelled);
  EXPECT_LE(gate.appended, 1);
}

}  // namespace
}  // namespace nrv::recorder
