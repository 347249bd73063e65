// The live matte against a scripted segmenter and a writer it can watch:
// the mask's rules, the stacked picture, mask reuse, and every way it
// switches itself off.
#include "recorder/capture/live_matte.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "recorder/capture/recorder_error.h"
#include "tests/recorder/support/recording_writer.h"
#include "tests/test_support.h"

namespace nrv::recorder {
namespace {

namespace fs = std::filesystem;

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

using test::Gate;

// How often the matte called its segmenter.
struct Log {
  std::mutex mutex;
  int segmentCalls = 0;
};

// Segmentation call n (the warm-up is 0) gives masks[n] everywhere, or the
// last entry past the list; calls from `failFrom` on fail; call `blockAt`
// waits at the gate.
class ScriptedSegmenter final : public PersonSegmenter {
 public:
  ScriptedSegmenter(std::shared_ptr<Log> log, std::vector<uint8_t> masks, std::shared_ptr<Gate> gate = nullptr,
                    int blockAt = -1, int failFrom = 1 << 30)
      : log_(std::move(log)), masks_(std::move(masks)), gate_(std::move(gate)), blockAt_(blockAt), failFrom_(failFrom) {}

  bool segment(const PixelBuffer&, int width, int height, std::vector<uint8_t>& mask) override {
    int call;
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      call = log_->segmentCalls++;
    }
    if (call == blockAt_) gate_->pass();
    if (call >= failFrom_) return false;
    mask.assign(static_cast<size_t>(width) * height, masks_[std::min<size_t>(call, masks_.size() - 1)]);
    return true;
  }
  std::string device() const override { return "scripted"; }
  std::string method() const override { return "scripted"; }

 private:
  std::shared_ptr<Log> log_;
  std::vector<uint8_t> masks_;
  std::shared_ptr<Gate> gate_;
  int blockAt_;
  int failFrom_;
};

// The writer keeps what is appended; the file itself is an empty
// placeholder that the matte must delete when it switches off.
struct Rig {
  test::TempDir dir;
  fs::path path = dir / LiveMatte::kFileName;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<test::WriterRecord> writes = [] {
    auto record = std::make_shared<test::WriterRecord>();
    record->refuseAudioInput = true;
    return record;
  }();

  AssetWriterFactory factory() {
    return [writes = writes](const fs::path& path, FileType) {
      std::ofstream(path).put('\0');
      return std::make_unique<test::RecordingWriter>(writes);
    };
  }
};

// A camera frame of one colour (B, G, R) at `width` x `height`.
Sample cameraFrame(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  std::shared_ptr<PixelBuffer> picture = PixelBuffer::make(width, height);
  for (size_t i = 0; i < picture->bytes.size(); i += 4) {
    picture->bytes[i] = b;
    picture->bytes[i + 1] = g;
    picture->bytes[i + 2] = r;
    picture->bytes[i + 3] = 255;
  }
  return videoSample(std::move(picture), MediaTime::fromSeconds(0, 1000), MediaTime{1, 30});
}

void waitForAppends(test::WriterRecord& writes, size_t count) {
  for (int i = 0; i < 500 && writes.appendedCount() < count; ++i) sleepFor(0.01);
}

void waitForCalls(Log& log, int count) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      if (log.segmentCalls >= count) return;
    }
    sleepFor(0.01);
  }
}

TEST(LiveMatte, SizeRemapAndBlurRules) {
  struct SizeCase {
    int w, h, mw, mh;
  };
  for (const SizeCase& c : {SizeCase{1920, 1080, 1280, 720}, SizeCase{1280, 720, 1280, 720},
                            SizeCase{1080, 1920, 720, 1280}, SizeCase{641, 361, 640, 360}, SizeCase{1, 1, 2, 2}}) {
    EXPECT_EQ(LiveMatte::size(c.w, c.h), std::make_pair(c.mw, c.mh)) << c.w << "x" << c.h;
  }
  const std::pair<int, int> remaps[] = {{0, 0},     {29, 0},    {30, 0},    {31, 1},
                                        {100, 91},  {224, 253}, {225, 255}, {255, 255}};
  for (const auto& [in, out] : remaps) EXPECT_EQ(LiveMatte::remap(static_cast<uint8_t>(in)), out) << in;
  EXPECT_DOUBLE_EQ(LiveMatte::blurSigma(720), 1.2);
  EXPECT_DOUBLE_EQ(LiveMatte::blurSigma(360), 0.6);
}

// Four camera frames of that size through a 64 x 36 matte.
void expectPictureAboveTheAveragedMask(int cameraWidth, int cameraHeight) {
  Rig rig;
  // Warm-up, then 0, 255, 255, 255: averages 0, 127, 170, 255.
  {
    LiveMatte matte(rig.path, 64, 36, 30, rig.factory(),
                    std::make_unique<ScriptedSegmenter>(rig.log, std::vector<uint8_t>{9, 0, 255}));
    EXPECT_EQ(matte.width(), 64);
    EXPECT_EQ(matte.height(), 36);
    for (int i = 0; i < 4; ++i) {
      matte.offer(cameraFrame(cameraWidth, cameraHeight, 10, 20, 200), i / 30.0);
      waitForAppends(*rig.writes, static_cast<size_t>(i) + 1);
    }
    ASSERT_TRUE(matte.finish(4 / 30.0));
    EXPECT_EQ(matte.frames(), 4);
    EXPECT_EQ(matte.reusedMasks(), 0);
  }
  ASSERT_EQ(rig.writes->appended.size(), 4u);
  const int expected[] = {0, 127, 170, 255};
  for (size_t i = 0; i < 4; ++i) {
    const PixelBuffer& out = *rig.writes->appended[i].second.image;
    ASSERT_EQ(out.width, 64);
    ASSERT_EQ(out.height, 72);
    EXPECT_NEAR(rig.writes->appended[i].second.presentationTime().seconds(), i / 30.0, 1e-6);
    const uint8_t* top = out.bytes.data() + out.bytesPerRow * 10 + 4 * 20;
    EXPECT_EQ(std::vector<int>(top, top + 4), (std::vector<int>{10, 20, 200, 255})) << i;
    const uint8_t* bottom = out.bytes.data() + out.bytesPerRow * 50 + 4 * 20;
    EXPECT_EQ(std::vector<int>(bottom, bottom + 4),
              (std::vector<int>{expected[i], expected[i], expected[i], 255}))
        << i;
  }
  EXPECT_EQ(rig.writes->callsSoFar().back(), "finish");
  EXPECT_TRUE(fs::exists(rig.path));
}

TEST(LiveMatte, PictureAboveTheMaskAveragedOverTheLastThreeFrames) {
  // A camera frame of another size is scaled into a copy; one of the
  // matte's own size is taken as it is.
  for (const auto& [width, height] : {std::pair{128, 72}, std::pair{64, 36}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    expectPictureAboveTheAveragedMask(width, height);
  }
}

TEST(LiveMatte, FramesThatFindOthersWaitingReuseTheLastMask) {
  Rig rig;
  auto gate = std::make_shared<Gate>();
  gate->closed = true;
  LiveMatte matte(rig.path, 32, 18, 30, rig.factory(),
                  std::make_unique<ScriptedSegmenter>(rig.log, std::vector<uint8_t>{0, 255}, gate, 1));
  // The first frame is segmented while three more arrive; the second and
  // third find frames behind them and reuse its mask; the fourth is alone.
  matte.offer(cameraFrame(32, 18, 0, 0, 0), 0);
  ASSERT_TRUE(gate->occupied());
  for (int i = 1; i < 4; ++i) matte.offer(cameraFrame(32, 18, 0, 0, 0), i / 30.0);
  gate->open();
  ASSERT_TRUE(matte.finish(1));
  EXPECT_EQ(matte.frames(), 4);
  EXPECT_EQ(matte.reusedMasks(), 2);
  EXPECT_EQ(rig.log->segmentCalls, 3);  // warm-up, first, fourth
}

TEST(LiveMatte, SwitchesItselfOffAndDeletesItsFile) {
  struct Case {
    const char* what;
    int frames;          // offered
    bool blockSegmenter;  // the first real segmentation waits until finish
    int failFrom;
    bool cancel;
    const char* line;
  };
  const Case cases[] = {
      {"fell behind", 5, true, 1 << 30, false, "live camera background off: the camera background fell behind\n"},
      {"segmentation failed", 2, false, 2, false,
       "live camera background off: The person segmentation gave no mask.\n"},
      {"no frames", 0, false, 1 << 30, false, "live camera background off: no camera frames\n"},
      {"cancelled", 2, false, 1 << 30, true, "live camera background off: cancelled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto gate = std::make_shared<Gate>();
    gate->closed = c.blockSegmenter;
    testing::internal::CaptureStderr();
    {
      LiveMatte matte(rig.path, 32, 18, 30, rig.factory(),
                      std::make_unique<ScriptedSegmenter>(rig.log, std::vector<uint8_t>{255}, gate, 1, c.failFrom),
                      LiveMatte::Settings{3, 1});
      for (int i = 0; i < c.frames; ++i) {
        matte.offer(cameraFrame(32, 18, 0, 0, 0), i / 30.0);
        if (i == 0 && c.blockSegmenter) ASSERT_TRUE(gate->occupied());
        if (!c.blockSegmenter) waitForCalls(*rig.log, i + 2);
      }
      if (c.cancel) matte.cancel();
      gate->open();
      EXPECT_FALSE(matte.finish(1));
      matte.offer(cameraFrame(32, 18, 0, 0, 0), 1);  // ignored
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_FALSE(fs::exists(rig.path));
  }
}

TEST(LiveMatte, StopDuringAnAppendCancelsTheWriterOnlyAfterIt) {
  for (const bool finishing : {false, true}) {
    SCOPED_TRACE(finishing ? "finish times out" : "cancel");
    Rig rig;
    auto writerGate = std::make_shared<Gate>();
    writerGate->closed = true;
    rig.writes->gate = writerGate;
    testing::internal::CaptureStderr();
    {
      LiveMatte matte(rig.path, 32, 18, 30, rig.factory(),
                      std::make_unique<ScriptedSegmenter>(rig.log, std::vector<uint8_t>{255}));
      matte.offer(cameraFrame(32, 18, 0, 0, 0), 0);
      ASSERT_TRUE(writerGate->occupied());
      // The append is released a while after the stop.
      std::vector<std::string> beforeRelease;
      std::thread release([&] {
        sleepFor(0.3);
        beforeRelease = rig.writes->callsSoFar();
        writerGate->open();
      });
      if (finishing) {
        EXPECT_FALSE(matte.finish(1, 0.1));
      } else {
        matte.cancel();
      }
      release.join();
      EXPECT_EQ(beforeRelease, std::vector<std::string>{"append"}) << "cancelled under a running append";
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.writes->callsSoFar(), (std::vector<std::string>{"append", "appended", "cancel"}));
    EXPECT_FALSE(fs::exists(rig.path));
  }
}

}  // namespace
}  // namespace nrv::recorder
