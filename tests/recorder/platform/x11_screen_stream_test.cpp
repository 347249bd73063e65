// The X11 screen stream in process, on a private X server: the schedule and
// stamps of its frames, the fit of the picture, and the system's sound that
// it starts, forwards and stops with itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "recorder/platform/host_clock.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/x11/x11_grabber.h"
#include "recorder/platform/x11/x11_screen.h"
#include "recorder/platform/x11/x11_screen_stream.h"
#include "tests/recorder/support/recorder_clock.h"
#include "tests/recorder/support/test_servers.h"

namespace nrv::recorder {
namespace {

using x11::X11Screen;

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The source is scaled by the smaller of the two ratios, the result is rounded and the space left
// over is split in half. 400 x 300 in 200 x 100 scales by 1/3: 133.3 becomes 133 wide, and half of
// the 67 left puts x at 33. 321 x 241 scales by 240/241 to a width of 319.67, which has to round
// up to 320 or a black column would appear.
TEST(FitInside, KeepsTheAspectAndCentres) {
  struct Case {
    int w, h, outW, outH;
    x11::FitRect fit;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},  // the same size
      {3840, 2160, 1920, 1080, {0, 0, 1920, 1080}},  // the same aspect
      {400, 300, 200, 100, {33, 0, 133, 100}},       // narrower: black left and right
      {400, 100, 200, 100, {0, 25, 200, 50}},        // wider: black above and below
      {321, 241, 320, 240, {0, 0, 320, 240}},        // rounding keeps the output filled
  };
  for (const Case& c : cases) {
    const x11::FitRect fit = x11::fitInside(c.w, c.h, c.outW, c.outH);
    EXPECT_EQ(fit.x, c.fit.x) << c.w << "x" << c.h;
    EXPECT_EQ(fit.y, c.fit.y) << c.w << "x" << c.h;
    EXPECT_EQ(fit.width, c.fit.width) << c.w << "x" << c.h;
    EXPECT_EQ(fit.height, c.fit.height) << c.w << "x" << c.h;
  }
}

// System sound that makes a block every 10 ms until stopped, and can fail.
class FakeSystemAudio final : public SystemAudio {
 public:
  // The two sinks part here: the samples go to the new stream's thread, while the failure sink
  // stays with the fake so that a test can fire it through fail().
  std::unique_ptr<SystemAudioStream> start(SampleSink samples, FailureSink failed) override {
    starts++;
    failed_ = std::move(failed);
    return std::make_unique<Stream>(*this, std::move(samples));
  }
  // Runs the sink on the calling thread. It needs an earlier start(), which is what sets failed_.
  void fail() { failed_(std::make_exception_ptr(std::runtime_error("the sound server went away"))); }

  std::atomic<int> starts{0};
  // Streams made and not yet stopped. Unlike starts it goes down again, so a test can see that the
  // sound ended with the screen stream.
  std::atomic<int> running{0};

 private:
  class Stream final : public SystemAudioStream {
   public:
    Stream(FakeSystemAudio& owner, SampleSink samples) : owner_(owner) {
      owner_.running++;
      // Started in the body, when done_ is already initialised, since the loop reads it at once.
      thread_ = std::thread([this, samples = std::move(samples)] {
        while (!done_) {
          const double host = hostSeconds();
          // 480 frames of two 4-byte floats are 10 ms at 48000 Hz. The block's own stamp stays 0
          // and the host time, read before the block was made, travels beside it.
          samples(audioSample(AudioFormat::float32(48000, 2), std::vector<uint8_t>(480 * 8), MediaTime{0, 48000}),
                  host);
          sleepFor(0.01);
        }
      });
    }
    ~Stream() override { stop(); }
    void stop() override {
      // The destructor calls stop() again after an explicit stop, so the exchange lets just the
      // first call join and count down. Joining before the count drops means that running at 0
      // implies no more blocks from this thread.
      if (done_.exchange(true)) return;
      thread_.join();
      owner_.running--;
    }

   private:
    FakeSystemAudio& owner_;
    std::atomic<bool> done_{false};
    std::thread thread_;
  };

  FailureSink failed_;
};

// Collects what a stream delivers. The sinks capture this object, so it has to outlive the stream;
// the tests declare it first for that reason. The mutex is needed because deliveries can come from
// threads other than the test's.
struct Received {
  std::mutex mutex;
  std::vector<Sample> frames;
  std::vector<Sample> audio;
  int stopped = 0;
  double audioLead = 0;  // how far a block's stamp lies ahead of its arrival, at most

  ScreenSinks sinks() {
    ScreenSinks s;
    s.frame = [this](Sample frame, const ScreenFrameInfo&) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
    };
    s.audio = [this](Sample block) {
      std::lock_guard lock(mutex);
      // The clock is read under the lock, so time spent waiting for it can only lower the lead.
      // Blocks that arrive after their stamp leave the value at 0.
      audioLead = std::max(audioLead, block.presentationTime().seconds() - hostSeconds());
      audio.push_back(std::move(block));
    };
    s.stopped = [this](std::exception_ptr) {
      std::lock_guard lock(mutex);
      stopped++;
    };
    return s;
  }
};

class X11ScreenStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server_.display().empty()) GTEST_SKIP() << "no X server";
    screen_ = std::make_unique<X11Screen>(server_.display(), audio_);
    const std::vector<DisplayInfo> displays = screen_->displays();
    // The other tests rely on there being a single display: its id plus one then names none.
    ASSERT_EQ(displays.size(), 1u);
    display_.displayId = displays[0].id;
  }

  // Members are destroyed in reverse order, so screen_ goes before the server it was opened on.
  test::XServer server_{640, 480};
  std::shared_ptr<FakeSystemAudio> audio_ = std::make_shared<FakeSystemAudio>();
  std::unique_ptr<X11Screen> screen_;
  ScreenFilter display_;
};

TEST_F(X11ScreenStreamTest, FramesOnASteadyScheduleWithTheSystemSound) {
  ScreenStreamSettings settings;
  settings.width = 200;
  settings.height = 100;
  settings.fps = 30;
  settings.sourceRect = Rect{0, 0, 400, 300};
  settings.capturesAudio = true;
  Received received;
  std::unique_ptr<ScreenStream> stream = screen_->openStream(display_, settings, received.sinks());
  // Opening a stream must leave the sound alone; start() alone may begin it, and it must be
  // running by the time start() returns.
  EXPECT_EQ(audio_->starts, 0);
  const double started = hostSeconds();
  stream->start();
  EXPECT_EQ(audio_->running, 1);
  sleepFor(1.0);
  stream->stop();
  const double stopped = hostSeconds();
  EXPECT_EQ(audio_->running, 0);
  std::lock_guard lock(received.mutex);
  const size_t frames = received.frames.size();
  const size_t blocks = received.audio.size();
  sleepFor(0.1);
  EXPECT_EQ(received.frames.size(), frames);
  EXPECT_EQ(received.audio.size(), blocks);

  // 30 a second while the stream ran (fewer when a loaded machine makes the
  // stream skip ticks), 1/30 s apart on the schedule's grid.
  ASSERT_GE(frames, 2u);
  const double first = received.frames.front().presentationTime().seconds();
  const double last = received.frames.back().presentationTime().seconds();
  EXPECT_GE(first, started);
  EXPECT_LE(last, stopped);
  // Frames spanning a time include both ends, hence the + 1: one second from first to last holds
  // 31 frames at 30 a second. The floor scales this down for slow machines, while the upper bound
  // below uses the longer time from start to stop.
  EXPECT_GE(static_cast<double>(frames), test::frameFloor() * ((last - first) * 30 + 1)) << last - first << " s";
  EXPECT_LE(static_cast<double>(frames), (stopped - started) * 30 + 1) << stopped - started << " s";
  for (size_t i = 1; i < frames; ++i) {
    const double gap = received.frames[i].presentationTime().seconds() -
                       received.frames[i - 1].presentationTime().seconds();
    // The gap must be a whole number of ticks, so 2/30 s after a skipped tick passes too. Without
    // the added 1e-6, a gap a hair under 1/30 would leave a remainder of nearly 1/30 instead of
    // nearly 0. The gap may thus be off by about a microsecond either way.
    EXPECT_NEAR(std::fmod(gap + 1e-6, 1.0 / 30), 0, 2e-6) << i;
  }
  // 400 x 300 in 200 x 100: the picture in the middle, black beside it, every
  // pixel opaque.
  const PixelBuffer& picture = *received.frames.back().image;
  EXPECT_EQ(picture.width, 200);
  EXPECT_EQ(picture.height, 100);
  // The picture is 133 wide from x = 33, so it covers 33 to 165. Columns 32 and 167 lie in the
  // bars close to its edges and are checked for opacity only; the outermost columns must also be
  // black.
  for (int x : {0, 32, 167, 199}) {
    const uint8_t* p = &picture.bytes[50 * picture.bytesPerRow + x * 4];
    EXPECT_EQ(p[3], 255) << x;
    if (x == 0 || x == 199) EXPECT_EQ(p[0] + p[1] + p[2], 0) << x;
  }
  // The sound came in blocks stamped on the host clock at their start.
  EXPECT_GE(blocks, 50u);
  // A block stamped at its end instead would lead by up to its length, 0.01 s.
  EXPECT_LE(received.audioLead, 1e-6);
  // A stop that was asked for must not be reported through the stopped sink.
  EXPECT_EQ(received.stopped, 0);
}

TEST_F(X11ScreenStreamTest, FramesOfTheScreensSizeShareTheGrabUntilGivenBack) {
  ScreenStreamSettings settings;
  settings.width = 640;
  settings.height = 480;
  settings.fps = 30;
  Received received;
  std::unique_ptr<ScreenStream> stream = screen_->openStream(display_, settings, received.sinks());
  stream->start();
  sleepFor(1.5);
  stream->stop();
  std::lock_guard lock(received.mutex);
  // Every frame is still held here: none may share its pixels with
  // another. The first ones lie in the grabber's segments as grabbed; once
  // those are all held, frames are copies.
  ASSERT_GT(received.frames.size(), x11::Grabber::kSharedSegments);
  // Comparing addresses proves separate pixels only because all the frames are still held: a
  // released buffer's address could be used again.
  std::set<const uint8_t*> seen;
  for (size_t i = 0; i < received.frames.size(); ++i) {
    const PixelBuffer& picture = *received.frames[i].image;
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.height, 480);
    EXPECT_GE(picture.size(), picture.bytesPerRow * 480);
    EXPECT_TRUE(seen.insert(picture.data()).second) << i;
    if (i < x11::Grabber::kSharedSegments) {
      EXPECT_EQ(picture.pixelFormat, PixelBuffer::kBGRX) << i;
      // Shared pixels live outside the bytes vector, so such a frame has to be read through data()
      // and size().
      EXPECT_TRUE(picture.bytes.empty()) << i;
    }
  }
  EXPECT_EQ(received.frames.back().image->pixelFormat, PixelBuffer::kBGRA);
}

TEST_F(X11ScreenStreamTest, FailingSoundStopsTheStreamOnce) {
  ScreenStreamSettings settings;
  settings.width = 64;
  settings.height = 48;
  settings.capturesAudio = true;
  Received received;
  std::unique_ptr<ScreenStream> stream = screen_->openStream(display_, settings, received.sinks());
  stream->start();
  // Both failures come before stop(), and the second must not be reported again. Stopping a stream
  // that has already failed must add no report either.
  audio_->fail();
  audio_->fail();
  stream->stop();
  EXPECT_EQ(received.stopped, 1);
}

TEST_F(X11ScreenStreamTest, SoundWithoutASystemSoundCannotBeOpened) {
  X11Screen silent(server_.display());
  ScreenStreamSettings settings;
  settings.width = 64;
  settings.height = 48;
  settings.capturesAudio = true;
  Received received;
  // The refusal comes from openStream, before anything is started. The same settings without sound
  // then work on the same screen, which shows that just the sound was lacking.
  EXPECT_THROW(silent.openStream(display_, settings, received.sinks()), PlatformError);
  settings.capturesAudio = false;
  std::unique_ptr<ScreenStream> stream = silent.openStream(display_, settings, received.sinks());
  stream->start();
  sleepFor(0.2);
  stream->stop();
  EXPECT_TRUE(received.audio.empty());
  EXPECT_FALSE(received.frames.empty());
}

TEST_F(X11ScreenStreamTest, AGoneDisplayOrWindowCannotBeOpened) {
  ScreenStreamSettings settings;
  settings.width = 64;
  settings.height = 48;
  Received received;
  ScreenFilter gone = display_;
  gone.displayId += 1;
  // The missing target must be noticed on opening, not at a later start().
  EXPECT_THROW(screen_->openStream(gone, settings, received.sinks()), PlatformError);
  gone.kind = ScreenFilter::Kind::window;
  gone.windowId = 0x7654321;
  EXPECT_THROW(screen_->openStream(gone, settings, received.sinks()), PlatformError);
}

}  // namespace
}  // namespace nrv::recorder
