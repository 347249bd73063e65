// The writer that encodes on its own thread: a short queue, failures that
// show on the next call, and a finish that waits for everything queued.
#include "recorder/platform/ffmpeg/threaded_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/recorder/support/recording_writer.h"

namespace nrv::recorder {
namespace {

// An inner writer whose appends wait at a closed gate until the test opens
// it.
struct Gated {
  std::shared_ptr<test::WriterRecord> record = std::make_shared<test::WriterRecord>();
  std::shared_ptr<test::Gate> gate = std::make_shared<test::Gate>();
  Gated() {
    gate->closed = true;
    record->gate = gate;
    record->error = std::make_exception_ptr(std::runtime_error("broken"));
  }
  std::unique_ptr<AssetWriter> writer() const { return std::make_unique<test::RecordingWriter>(record); }
  void letGo() const { gate->open(); }
};

Sample frame() { return videoSample(PixelBuffer::make(2, 2), MediaTime{0, 30}, MediaTime{1, 30}); }

TEST(ThreadedWriter, AShortQueueThenNotReady) {
  Gated gate;
  ThreadedWriter writer(gate.writer());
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
  EXPECT_EQ(gate.record->appendCalls, taken);
  EXPECT_TRUE(gate.record->finished);
  EXPECT_EQ(writer.status(), WriterStatus::completed);
}

TEST(ThreadedWriter, AFailureShowsOnTheNextCall) {
  Gated gate;
  gate.record->failFromAppend = 0;
  ThreadedWriter writer(gate.writer());
  ASSERT_TRUE(writer.startWriting());
  gate.letGo();
  ASSERT_TRUE(writer.append(MediaKind::video, frame()));
  writer.finishWriting();
  EXPECT_EQ(writer.status(), WriterStatus::failed);
  EXPECT_NE(writer.error(), nullptr);
  EXPECT_FALSE(writer.append(MediaKind::video, frame()));
}

TEST(ThreadedWriter, CancelDropsWhatWaits) {
  Gated gate;
  ThreadedWriter writer(gate.writer());
  ASSERT_TRUE(writer.startWriting());
  ASSERT_TRUE(writer.append(MediaKind::video, frame()));
  ASSERT_TRUE(writer.append(MediaKind::video, frame()));
  // The first frame is in the encoder's hands and the second waits when the
  // cancel comes; the encoder is let go only well after it, so that it
  // cannot take the second frame first.
  ASSERT_TRUE(gate.gate->occupied());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.letGo();
  });
  writer.cancelWriting();
  release.join();
  EXPECT_EQ(writer.status(), WriterStatus::cancelled);
  EXPECT_LE(gate.record->appendCalls, 1);
}

}  // namespace
}  // namespace nrv::recorder
