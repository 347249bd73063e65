/*
 * Runs the synthetic screen, capture devices and voice route as real streams and checks the sizes,
 * stamps, numbers and errors they deliver, then checks the host clock's speed, the test pattern,
 * the segmenter, the failing writer and the synthetic recorder's command line. In the streaming
 * tests a sink hands its samples to a Collector while the test thread waits there for a count or a
 * failure. The sinks refer to their collectors, so a collector is declared before the stream or
 * session that fills it and outlives it. Expected errors are reduced to a kind and a code, which
 * lets thrown errors and errors passed to a callback be compared alike.
 */
#include "recorder/platform/synthetic/synthetic_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "recorder/platform/ffmpeg/ffmpeg_writer.h"
#include "recorder/platform/host_clock.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/synthetic/failing_writer.h"
#include "recorder/platform/synthetic/synthetic_pattern.h"
#include "recorder/platform/synthetic/synthetic_segmenter.h"
#include "tests/recorder/support/recording_writer.h"
#include "tests/test_support.h"

namespace nrv::recorder {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a source delivered, with waits that give up after `wall` seconds.
class Collector {
 public:
  // Called by the source while the test thread waits. Sample and host time go in under one lock,
  // so the two lists keep matching indexes. The screen tests pass 0 for the host, because their
  // sinks receive no host time.
  void add(Sample sample, double host) {
    std::lock_guard lock(mutex_);
    samples_.push_back(std::move(sample));
    hosts_.push_back(host);
    changed_.notify_all();
  }
  // Notes the time as the report arrives, so a test can check that no sample is stamped after it.
  // Later failures are kept too, which is how tests notice a second report.
  void fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    failures_.push_back(error);
    failedAt_ = hostSeconds();
    changed_.notify_all();
  }
  SampleSink sink() {
    return [this](Sample sample, double host) { add(std::move(sample), host); };
  }
  FailureSink failure() {
    return [this](std::exception_ptr error) { fail(error); };
  }

  // Returns false on a timeout and true at once if the samples are already there. The limit is
  // real time: a changed host clock speed does not shorten it.
  bool waitForSamples(size_t count, double wall = 10) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(wall), [&] { return samples_.size() >= count; });
  }
  // A failure reported before the call counts as well, so nothing is missed between start() and
  // the wait.
  bool waitForFailure(double wall = 10) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(wall), [&] { return !failures_.empty(); });
  }

  // Returns a copy made under the lock, so a test can walk through it while the source may still
  // be adding.
  std::vector<Sample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::vector<double> hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
  }
  std::vector<std::exception_ptr> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  // When the last failure was reported, in host seconds.
  double failedAt() const {
    std::lock_guard lock(mutex_);
    return failedAt_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sample> samples_;
  std::vector<double> hosts_;
  std::vector<std::exception_ptr> failures_;
  // Stays 0 until the first failure, so it means something only after waitForFailure() has
  // returned true.
  double failedAt_ = 0;
};

// The kind of a PlatformError and its errno or library code.
using ErrorCode = std::pair<PlatformErrorKind, int>;

// The code defaults to 0, so an expectation that names only a kind also requires the error to
// carry code 0.
ErrorCode errorCode(PlatformErrorKind kind, int code = 0) { return {kind, code}; }

// The kind and code of a PlatformError thrown by `call`.
template <typename Call>
ErrorCode platformErrorOf(Call&& call) {
  // Only PlatformError is caught. Any other exception leaves the helper and fails the test that
  // called it.
  try {
    call();
  } catch (const PlatformError& error) {
    return {error.kind(), error.code()};
  }
  // Reached when the call did not throw. No test here expects this pair, so a missing error shows
  // up as a mismatch.
  return {PlatformErrorKind::mediaLibrary, -1};
}

// Throws the stored error again so that the overload above can read it. The pointer must not be
// null, because rethrowing a null exception pointer is undefined.
ErrorCode platformErrorOf(std::exception_ptr error) {
  return platformErrorOf([&] { std::rethrow_exception(error); });
}

// Sets only the display's id and leaves the filter's kind at its default. Passing another id, such
// as 2, gives a display that the screen does not have.
ScreenFilter displayFilter(uint32_t id = SyntheticScreen::kDisplayId) {
  ScreenFilter filter;
  filter.displayId = id;
  return filter;
}

// Returns the values of all channels as they lie in memory. Copying the bytes avoids reading them
// through a pointer of another type, and a remainder shorter than one float is dropped.
std::vector<float> floats(const Sample& sample) {
  std::vector<float> values(sample.data->size() / sizeof(float));
  std::memcpy(values.data(), sample.data->data(), values.size() * sizeof(float));
  return values;
}

// Checks pictures of a paced video source: each `width` x `height`, numbered
// in increasing order, stamped at increasing host times that advance 1/fps a
// frame on average (ticks missed on a busy machine skip their numbers).
void expectPacedFrames(const std::vector<Sample>& frames, int width, int height, int fps) {
  // With three frames whose numbers rise, the division below has a divisor of at least 2. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(frames.size(), 3u);
  std::optional<int64_t> firstNumber;
  // Numbers start at 0, so -1 lets the first frame pass the same comparison as the others.
  int64_t lastNumber = -1;
  double lastTime = -1;
  for (const Sample& frame : frames) {
    ASSERT_TRUE(frame.isVideo());
    EXPECT_EQ(frame.image->width, width);
    EXPECT_EQ(frame.image->height, height);
    EXPECT_EQ(frame.timing.front().duration.seconds(), 1.0 / fps);
    const auto number = readFrameNumber(*frame.image);
    ASSERT_TRUE(number.has_value());
    EXPECT_GT(*number, lastNumber);
    EXPECT_GT(frame.presentationTime().seconds(), lastTime);
    if (!firstNumber) firstNumber = number;
    lastNumber = *number;
    lastTime = frame.presentationTime().seconds();
  }
  const double span = lastTime - frames.front().presentationTime().seconds();
  // Divides by the numbers passed, not by the frames received. At 60 fps, frames 0, 1 and 3 span
  // 0.05 s: divided by 3 that is 1/60 s, as expected, while the two gaps between received frames
  // would give 0.025 s.
  const double perFrame = span / static_cast<double>(lastNumber - *firstNumber);
  EXPECT_NEAR(perFrame, 1.0 / fps, 0.2 / fps);
}

TEST(SyntheticScreenTest, ListsOneDisplayAndTwoWindowsOfOtherPrograms) {
  SyntheticScreen screen;
  const ShareableContent content = screen.content(false);
  ASSERT_EQ(content.displays.size(), 1u);
  const DisplayInfo& display = content.displays[0];
  EXPECT_EQ(display.id, 1u);
  EXPECT_EQ(display.pixelWidth, 1920);
  EXPECT_EQ(display.pixelHeight, 1080);
  EXPECT_TRUE(display.isMain);
  ASSERT_EQ(content.windows.size(), 2u);
  const WindowInfo& a = content.windows[0];
  const WindowInfo& b = content.windows[1];
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.pid, b.pid);
  for (const WindowInfo& window : content.windows) {
    EXPECT_NE(window.pid, getpid());
    EXPECT_FALSE(window.title.empty());
    EXPECT_THAT(window.bundleId, HasSubstr("org.example."));
    EXPECT_TRUE(window.onScreen && window.regularApp);
    EXPECT_EQ(window.layer, 0);
    EXPECT_GE(window.frame.x, 0);
    EXPECT_LE(window.frame.x + window.frame.width, 1920);
    EXPECT_LE(window.frame.y + window.frame.height, 1080);
    const auto image = screen.windowImage(window.id);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, window.frame.width);
    EXPECT_EQ(image->height, window.frame.height);
  }
  // An unknown window yields a null image, not an exception.
  EXPECT_EQ(screen.windowImage(9999), nullptr);
}

TEST(SyntheticScreenTest, DeliversNumberedFramesOfTheConfiguredSizeAndTenMillisecondBlocksOfSound) {
  SyntheticScreen screen;
  std::mutex mutex;
  Collector frames;
  Collector sound;
  ScreenSinks sinks;
  // A display stream gives no content rectangle; the window test further down expects one.
  sinks.frame = [&](Sample frame, const ScreenFrameInfo& info) {
    EXPECT_FALSE(info.contentRect.has_value());
    frames.add(std::move(frame), 0);
  };
  sinks.audio = [&](Sample audio) { sound.add(std::move(audio), 0); };
  ScreenStreamSettings settings;
  settings.width = 320;
  settings.height = 180;
  settings.fps = 60;
  settings.capturesAudio = true;
  auto stream = screen.openStream(displayFilter(), settings, sinks);
  // Read before start(), so even a frame made at once cannot carry an earlier stamp.
  const double before = hostSeconds();
  stream->start();
  ASSERT_TRUE(frames.waitForSamples(20));
  ASSERT_TRUE(sound.waitForSamples(20));
  stream->stop();
  // Counted only after stop() has returned. The count is compared again 50 ms later, about three
  // frame intervals at 60 fps, to catch a stream that keeps delivering.
  const size_t delivered = frames.samples().size();
  expectPacedFrames(frames.samples(), 320, 180, 60);
  EXPECT_GE(frames.samples().front().presentationTime().seconds(), before);

  const auto blocks = sound.samples();
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(blocks[i].isAudio());
    EXPECT_EQ(blocks[i].audioFormat->channels, 2u);
    EXPECT_EQ(blocks[i].audioFormat->sampleRate, 48000);
    EXPECT_TRUE(blocks[i].audioFormat->isFloat());
    EXPECT_EQ(blocks[i].count, 480);
    // Each block starts where the one before ends.
    if (i > 0) {
      // Compares whole ticks, so a gap or overlap of a single audio frame fails without any
      // rounding tolerance.
      EXPECT_EQ(blocks[i].presentationTime().value, blocks[i - 1].presentationTime().value + 480);
    }
  }
  // Nothing after stop().
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(frames.samples().size(), delivered);
}

TEST(SyntheticScreenTest, WindowStreamTellsWhereTheWindowIsAndStopsWhenTheWindowCloses) {
  SyntheticScreen screen;
  screen.setStopAfter(0.2);
  Collector frames;
  Collector stops;
  std::optional<ScreenFrameInfo> firstInfo;
  ScreenSinks sinks;
  sinks.frame = [&](Sample frame, const ScreenFrameInfo& info) {
    // Kept from the first frame only. It is written before the frame is added and read by the test
    // after stop(), so it needs no lock of its own.
    if (!firstInfo) firstInfo = info;
    frames.add(std::move(frame), 0);
  };
  sinks.stopped = [&](std::exception_ptr error) { stops.fail(error); };
  ScreenFilter filter;
  filter.kind = ScreenFilter::Kind::window;
  filter.windowId = SyntheticScreen::kBrowserWindowId;
  ScreenStreamSettings settings;
  settings.width = 200;
  settings.height = 128;
  auto stream = screen.openStream(filter, settings, sinks);
  stream->start();
  ASSERT_TRUE(stops.waitForFailure());
  // Counted once the stream has reported its end but before stop() is called. The 100 ms pause,
  // three frame intervals at 30 fps, would reveal frames sent after that report.
  const size_t delivered = frames.samples().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stream->stop();

  ASSERT_EQ(stops.failures().size(), 1u);
  EXPECT_EQ(platformErrorOf(stops.failures()[0]), errorCode(PlatformErrorKind::screenStreamFailed));
  EXPECT_EQ(frames.samples().size(), delivered);
  // 0.2 s at 30 a second.
  EXPECT_LE(delivered, 6u);
  ASSERT_TRUE(firstInfo.has_value());
  ASSERT_TRUE(firstInfo->contentRect && firstInfo->screenRect);
  // The content rectangle has the window's own size, not the stream's: 1000 x 640 is shown in a
  // 200 x 128 picture, five times smaller each way.
  EXPECT_EQ(firstInfo->contentRect->width, 1000);
  EXPECT_EQ(firstInfo->contentRect->height, 640);
  EXPECT_EQ(firstInfo->screenRect->x, 600);
  EXPECT_EQ(firstInfo->screenRect->y, 300);
}

TEST(SyntheticScreenTest, FirstFrameMayComeLate) {
  SyntheticScreen screen;
  screen.setFirstFrameDelay(0.3);
  Collector frames;
  ScreenSinks sinks;
  sinks.frame = [&](Sample frame, const ScreenFrameInfo&) { frames.add(std::move(frame), 0); };
  ScreenStreamSettings settings;
  settings.width = 64;
  settings.height = 36;
  auto stream = screen.openStream(displayFilter(), settings, sinks);
  // Taken before start(), so the delay of 0.3 s counted from here is a lower bound for the first
  // stamp. The stamp is checked, not the arrival, because a late wake-up of this thread would hide
  // a frame that came too early.
  const double started = hostSeconds();
  stream->start();
  ASSERT_TRUE(frames.waitForSamples(1));
  stream->stop();
  EXPECT_GE(frames.samples()[0].presentationTime().seconds(), started + 0.3);
}

// A stop() that waited for the thread running the callback would hang here, and the wait below
// would give up after its ten seconds. Sound is switched on so that stopping also has to end the
// audio.
TEST(SyntheticScreenTest, StreamMayBeStoppedFromItsOwnStoppedCallback) {
  SyntheticScreen screen;
  screen.setStopAfter(0.05);
  Collector stops;
  std::unique_ptr<ScreenStream> stream;
  ScreenSinks sinks;
  sinks.frame = [](Sample, const ScreenFrameInfo&) {};
  sinks.audio = [](Sample) {};
  sinks.stopped = [&](std::exception_ptr error) {
    // The callback refers to the variable, which is still null when the lambda is made. It is
    // assigned before start(), and so before the callback can run.
    stream->stop();
    // Reported only after stop() has returned. In the other order the test thread could wake and
    // destroy the stream while its stop() was still running.
    stops.fail(error);
  };
  ScreenStreamSettings settings;
  settings.width = 64;
  settings.height = 36;
  settings.capturesAudio = true;
  stream = screen.openStream(displayFilter(), settings, sinks);
  stream->start();
  ASSERT_TRUE(stops.waitForFailure());
  // Destroys a stream that has already stopped itself; the count below shows that this does not
  // report a second stop.
  stream.reset();
  EXPECT_EQ(stops.failures().size(), 1u);
}

// The switches are turned on one after another and never reset, each taking effect at an earlier
// stage than the last: start, then open, then access. The final line therefore also shows that
// missing access wins over a failing open.
TEST(SyntheticScreenTest, RefusesWhatTheTestForbids) {
  const ErrorCode denied = errorCode(PlatformErrorKind::screenNotAuthorized);
  const ErrorCode failed = errorCode(PlatformErrorKind::screenStreamFailed);
  ScreenStreamSettings settings;
  settings.width = 64;
  settings.height = 36;
  ScreenFilter missingWindow;
  missingWindow.kind = ScreenFilter::Kind::window;
  missingWindow.windowId = 7;

  ScreenStreamSettings outside = settings;
  // Reaches one pixel too far: 1000 + 921 = 1921 on a display 1920 wide.
  outside.sourceRect = Rect{1000, 0, 921, 100};

  SyntheticScreen screen;
  EXPECT_EQ(platformErrorOf([&] { screen.openStream(missingWindow, settings, {}); }), failed);
  EXPECT_EQ(platformErrorOf([&] { screen.openStream(displayFilter(2), settings, {}); }), failed);
  EXPECT_EQ(platformErrorOf([&] { screen.openStream(displayFilter(), outside, {}); }), failed);
  screen.setStartFails(true);
  // Opening still succeeds with this switch on; the error comes from start().
  auto stream = screen.openStream(displayFilter(), settings, {});
  EXPECT_EQ(platformErrorOf([&] { stream->start(); }), failed);
  screen.setOpenFails(true);
  EXPECT_EQ(platformErrorOf([&] { screen.openStream(displayFilter(), settings, {}); }), failed);
  screen.setAccessGranted(false);
  EXPECT_FALSE(screen.accessGranted());
  EXPECT_EQ(platformErrorOf([&] { screen.content(false); }), denied);
  EXPECT_EQ(platformErrorOf([&] { screen.openStream(displayFilter(), settings, {}); }), denied);
}

TEST(SyntheticDevicesTest, ListsACameraAMicrophoneAndOnceEnabledAPhone) {
  SyntheticDevices devices;
  auto ids = [&](MediaType type) {
    std::vector<std::string> found;
    for (const auto& d : devices.devices(type)) found.push_back(d.uniqueId);
    return found;
  };
  EXPECT_THAT(ids(MediaType::video), ElementsAre("synthetic-camera"));
  EXPECT_THAT(ids(MediaType::audio), ElementsAre("synthetic-microphone"));
  EXPECT_TRUE(ids(MediaType::muxed).empty());
  devices.enablePhones();
  // The second call is counted but adds no second phone to the lists below.
  devices.enablePhones();
  EXPECT_EQ(devices.enablePhonesCalls(), 2);
  EXPECT_THAT(ids(MediaType::muxed), ElementsAre("synthetic-phone"));
  EXPECT_THAT(ids(MediaType::video), ElementsAre("synthetic-camera", "synthetic-phone"));
  EXPECT_EQ(devices.defaultDevice(MediaType::video), "synthetic-camera");
  EXPECT_EQ(devices.defaultDevice(MediaType::audio), "synthetic-microphone");

  const CaptureDeviceInfo camera = devices.devices(MediaType::video)[0];
  EXPECT_EQ(camera.name, "Synthetic Camera");
  EXPECT_EQ(camera.width, 1280);
  EXPECT_EQ(camera.height, 720);
  const CaptureDeviceInfo phone = devices.devices(MediaType::muxed)[0];
  EXPECT_TRUE(phone.hasVideo && phone.hasAudio);
  // The size is unknown, and given as 0, until the phone sends a picture.
  EXPECT_EQ(phone.width, 0);
  EXPECT_EQ(phone.height, 0);
}

TEST(SyntheticDevicesTest, CameraDeliversPacedFramesAtTheAskedRate) {
  SyntheticDevices devices;
  Collector frames;
  // This test expects no failure, and open() accepts a null failure sink.
  auto session = devices.open(SyntheticDevices::kCameraId, nullptr);
  // A device refuses an output of a kind it does not have by returning false. The refused sink
  // gets nothing, so the collector holds only video.
  EXPECT_FALSE(session->addAudioOutput(frames.sink()));
  ASSERT_TRUE(session->addVideoOutput(60, frames.sink()));
  session->start();
  EXPECT_TRUE(session->running());
  ASSERT_TRUE(frames.waitForSamples(10));
  session->stop();
  expectPacedFrames(frames.samples(), 1280, 720, 60);
  // The host time given with each frame is its stamp.
  EXPECT_NEAR(frames.hosts().front(), frames.samples().front().presentationTime().seconds(), 1e-6);
}

TEST(SyntheticDevicesTest, PhoneTellsItsSizeWithItsFirstFrame) {
  SyntheticDevices devices;
  devices.enablePhones();
  Collector frames;
  Collector sound;
  auto session = devices.open(SyntheticDevices::kPhoneId, nullptr);
  ASSERT_TRUE(session->addVideoOutput(60, frames.sink()));
  ASSERT_TRUE(session->addAudioOutput(sound.sink()));
  session->start();
  ASSERT_TRUE(frames.waitForSamples(10));
  ASSERT_TRUE(sound.waitForSamples(1));
  session->stop();
  // The phone keeps its own rate.
  expectPacedFrames(frames.samples(), 1080, 1920, 30);
  EXPECT_EQ(sound.samples()[0].audioFormat->channels, 2u);
}

TEST(SyntheticDevicesTest, MicrophoneGivesAContinuousSineAtMinus12Dbfs) {
  SyntheticDevices devices;
  Collector sound;
  auto session = devices.open(SyntheticDevices::kMicrophoneId, nullptr);
  EXPECT_FALSE(session->addVideoOutput(30, sound.sink()));
  ASSERT_TRUE(session->addAudioOutput(sound.sink()));
  session->start();
  ASSERT_TRUE(sound.waitForSamples(10));
  session->stop();
  const auto blocks = sound.samples();
  std::vector<float> all;
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].audioFormat->channels, 1u);
    EXPECT_EQ(blocks[i].count, 480);
    EXPECT_EQ(blocks[i].presentationTime().timescale, 48000);
    if (i > 0) {
      EXPECT_EQ(blocks[i].presentationTime().value, blocks[i - 1].presentationTime().value + 480);
    }
    const auto values = floats(blocks[i]);
    // Joined into one run, so that index j counts from the first sample of the stream and the
    // sine's phase can be computed from it alone.
    all.insert(all.end(), values.begin(), values.end());
  }
  double peak = 0;
  for (size_t j = 0; j < all.size(); ++j) {
    peak = std::max(peak, std::abs(static_cast<double>(all[j])));
    // A 440 Hz sine, whole across the blocks' joins.
    const double expected = std::pow(10.0, -12.0 / 20) * std::sin(2 * M_PI * 440 * static_cast<double>(j) / 48000);
    // ASSERT stops at the first wrong sample, where EXPECT could print thousands of lines. The
    // amplitude is 10^(-12/20), about 0.251.
    ASSERT_NEAR(all[j], expected, 1e-5) << j;
  }
  // The measured peak can meet this narrow limit because 440 / 48000 is 11 / 1200 of a cycle per
  // sample: within any 1200 samples one falls exactly on the crest, and ten blocks hold 4800.
  EXPECT_NEAR(20 * std::log10(peak), -12, 0.01);
}

TEST(SyntheticDevicesTest, OpenRefusesBusyAndUnknownDevices) {
  SyntheticDevices devices;
  devices.setBusy(SyntheticDevices::kCameraId, true);
  const ErrorCode inUse = errorCode(PlatformErrorKind::deviceInUse);
  const ErrorCode notConnected = errorCode(PlatformErrorKind::deviceNotConnected);
  EXPECT_EQ(platformErrorOf([&] { devices.open(SyntheticDevices::kCameraId, nullptr); }), inUse);
  EXPECT_EQ(platformErrorOf([&] { devices.open("no-such-device", nullptr); }), notConnected);
  // Phones are there only once enabled.
  EXPECT_EQ(platformErrorOf([&] { devices.open(SyntheticDevices::kPhoneId, nullptr); }), notConnected);
  // Being busy is a state that can be cleared: the same camera opens again afterwards.
  devices.setBusy(SyntheticDevices::kCameraId, false);
  EXPECT_NE(devices.open(SyntheticDevices::kCameraId, nullptr), nullptr);
}

TEST(SyntheticDevicesTest, NotRunningSessionDeliversNothing) {
  SyntheticDevices devices;
  devices.setNotRunning(SyntheticDevices::kMicrophoneId, true);
  Collector sound;
  auto session = devices.open(SyntheticDevices::kMicrophoneId, sound.failure());
  ASSERT_TRUE(session->addAudioOutput(sound.sink()));
  session->start();
  EXPECT_FALSE(session->running());
  // Here the timeout is the expected result. A running microphone would have delivered about ten
  // blocks in this 0.1 s.
  EXPECT_FALSE(sound.waitForSamples(1, 0.1));
  session->stop();
}

TEST(SyntheticDevicesTest, VanishingAndFailingDevicesReportOnceAndStopDelivering) {
  struct Case {
    const char* name;
    bool vanish;
    PlatformErrorKind kind;
    // A vanished device leaves the device list, while one that failed stays listed.
    bool listedAfter;
  };
  for (const Case& c : {Case{"vanish", true, PlatformErrorKind::deviceNotConnected, false},
                        Case{"fail", false, PlatformErrorKind::captureFailed, true}}) {
    SCOPED_TRACE(c.name);
    SyntheticDevices devices;
    devices.enablePhones();
    // The phone has two outputs, each on a thread of its own.
    if (c.vanish) {
      devices.setVanishAfter(SyntheticDevices::kPhoneId, 0.2);
    } else {
      devices.setFailAfter(SyntheticDevices::kPhoneId, 0.2);
    }
    // Both outputs and the failure go to one collector, so a report from each output would show up
    // as two failures.
    Collector got;
    auto session = devices.open(SyntheticDevices::kPhoneId, got.failure());
    ASSERT_TRUE(session->addVideoOutput(30, got.sink()));
    ASSERT_TRUE(session->addAudioOutput(got.sink()));
    const double started = hostSeconds();
    session->start();
    ASSERT_TRUE(got.waitForFailure());
    const size_t delivered = got.samples().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(got.samples().size(), delivered);
    ASSERT_EQ(got.failures().size(), 1u);
    EXPECT_EQ(platformErrorOf(got.failures()[0]), errorCode(c.kind));
    EXPECT_FALSE(session->running());
    // Samples and the failure are timed on the same host clock, so a sample stamped later than the
    // report would have been delivered after the end.
    for (double host : got.hosts()) EXPECT_LE(host, got.failedAt());
    EXPECT_GE(got.failedAt(), started + 0.2);
    EXPECT_EQ(devices.devices(MediaType::muxed).size(), c.listedAfter ? 1u : 0u);
    session->stop();
  }
}

TEST(SyntheticVoiceRouteTest, DeliversMonoBlocksAndFailsWhenTold) {
  // The route shares the device list, and a microphone id that is not in it is refused just as
  // open() refuses it.
  auto devices = std::make_shared<SyntheticDevices>();
  SyntheticVoiceRoute voice(devices);
  EXPECT_TRUE(voice.speakersPlaying());
  voice.setSpeakersPlaying(false);
  EXPECT_FALSE(voice.speakersPlaying());

  Collector got;
  EXPECT_EQ(platformErrorOf([&] { voice.start("no-such-microphone", got.sink(), got.failure()); }),
            errorCode(PlatformErrorKind::deviceNotConnected));
  voice.setStartFails(true);
  EXPECT_THROW(voice.start(SyntheticDevices::kMicrophoneId, got.sink(), got.failure()), PlatformError);
  voice.setStartFails(false);

  // Ends the input after 0.1 s of sound, which is exactly ten blocks of 480 frames at 48000 a
  // second: 4800 / 480 = 10.
  voice.setFailAfter(0.1);
  auto input = voice.start(SyntheticDevices::kMicrophoneId, got.sink(), got.failure());
  ASSERT_TRUE(got.waitForFailure());
  input->stop();
  const auto blocks = got.samples();
  EXPECT_EQ(blocks.size(), 10u);
  for (const Sample& block : blocks) {
    EXPECT_EQ(block.audioFormat->channels, 1u);
    EXPECT_EQ(block.audioFormat->sampleRate, 48000);
    EXPECT_EQ(block.count, 480);
  }
  EXPECT_EQ(got.failures().size(), 1u);
}

TEST(HostClockTest, AtSpeedTenASecondPassesInATenth) {
  setHostClockSpeed(10);
  // The whole test at speed 10, back to real time however it ends.
  struct RealTime {
    // The speed is global to the process, so without this a failed ASSERT, which returns early,
    // would leave later tests running at speed 10. Declared first, the guard is destroyed last,
    // after the session has ended.
    ~RealTime() { setHostClockSpeed(1); }
  } realTime;
  SyntheticDevices devices;
  Collector sound;
  auto session = devices.open(SyntheticDevices::kMicrophoneId, nullptr);
  ASSERT_TRUE(session->addAudioOutput(sound.sink()));
  // The steady clock does not follow the host clock's speed, which makes it the reference for the
  // ratio below.
  const auto wallStart = std::chrono::steady_clock::now();
  const double hostStart = hostSeconds();
  session->start();
  // One second of sound.
  ASSERT_TRUE(sound.waitForSamples(100));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const double host = hostSeconds() - hostStart;
  session->stop();
  // The hundredth block starts 99 x 10 ms = 0.99 s after the first, so 100 blocks cannot honestly
  // arrive in less host time.
  EXPECT_GE(host, 0.99);
  EXPECT_NEAR(host / wall, 10, 0.5);
  // Well short of a second of wall time, even on a busy machine.
  EXPECT_LT(wall, 0.5);
}

TEST(HostClockTest, RefusesSpeedsThatAreNotPositive) {
  // NaN needs its own case: every ordered comparison with it is false, so a check such as speed <=
  // 0 would let it through.
  for (double speed : {0.0, -1.0, std::nan("")}) EXPECT_THROW(setHostClockSpeed(speed), std::invalid_argument);
}

TEST(TestPatternTest, FrameNumbersSurviveScalingAndOtherPicturesHaveNone) {
  const TestPattern pattern(1920, 1080, PatternTint::screen);
  // The largest number tried is 16777215, which fills 24 bits.
  for (int64_t number : {0, 1, 299, 12345, (1 << 24) - 1}) {
    const auto picture = pattern.draw(number);
    EXPECT_EQ(readFrameNumber(*picture), number);
    // Half the size, every second pixel.
    auto half = PixelBuffer::make(960, 540);
    for (int y = 0; y < 540; ++y) {
      for (int x = 0; x < 960; ++x) {
        // Takes the pixel at twice the column and twice the row: (1, 1) of the small picture, at
        // byte (960 + 1) x 4 = 3844, comes from byte (3840 + 2) x 4 = 15368. This counts on rows
        // without padding.
        std::memcpy(&half->bytes[(y * 960 + x) * 4], &picture->bytes[(2 * y * 1920 + 2 * x) * 4], 4);
      }
    }
    EXPECT_EQ(readFrameNumber(*half), number);
  }
  // The answer has to be an empty optional and not 0, since 0 is a valid frame number.
  EXPECT_EQ(readFrameNumber(*PixelBuffer::make(1920, 1080)), std::nullopt);
}

TEST(TestPatternTest, ReusedPicturesAreDrawnLikeNewOnes) {
  const TestPattern reusing(320, 180, PatternTint::camera);
  // Pictures released in turn, so each draw after the first reuses memory
  // that held another picture.
  for (int64_t number : {0, 7, 8, 30, 59, 3}) {
    // Goes out of scope at the end of each round, which returns its memory before the next draw.
    // The numbers rise and fall, so marks left from a higher number would show as well as those
    // from a lower one.
    const auto picture = reusing.draw(number);
    const auto fresh = TestPattern(320, 180, PatternTint::camera).draw(number);
    EXPECT_EQ(picture->bytes, fresh->bytes) << number;
  }
}

TEST(TestPatternTest, FrameNumbersSurviveH264) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  constexpr int kFrames = 12;
  test::TempDir dir;
  const auto path = dir / "screen.mp4";
  const TestPattern pattern(kWidth, kHeight, PatternTint::screen);
  {
    // The writer lives in a block of its own, so the file is finished and the writer destroyed
    // before ffmpeg reads it.
    auto writer = openFFmpegWriter(path, FileType::mpeg4);
    VideoSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.averageBitRate = 2'000'000;
    ASSERT_TRUE(writer->addVideoInput(settings));
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(MediaTime{0, 30});
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(writer->append(MediaKind::video, videoSample(pattern.draw(i), MediaTime{i, 30}, MediaTime{1, 30})));
    }
    // Frame i starts at i/30 s and lasts 1/30 s, so the last one, number 11, ends at 12/30 = 0.4
    // s, where the session ends.
    writer->endSession(MediaTime{kFrames, 30});
    writer->finishWriting();
    ASSERT_EQ(writer->status(), WriterStatus::completed);
  }
  const auto decoded = test::runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", path.string(), "-f", "rawvideo",
                                         "-pix_fmt", "bgra", "-frames:v", std::to_string(kFrames), "-"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const size_t frameBytes = static_cast<size_t>(kWidth) * kHeight * 4;
  // One frame is 640 x 360 x 4 = 921600 bytes. The exact total must hold before the loop, which
  // copies twelve such pieces out of the output without checking again.
  ASSERT_EQ(decoded.out.size(), frameBytes * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    auto picture = PixelBuffer::make(kWidth, kHeight);
    std::memcpy(picture->bytes.data(), decoded.out.data() + frameBytes * i, frameBytes);
    EXPECT_EQ(readFrameNumber(*picture), i);
  }
}

TEST(SyntheticSegmenterTest, BrightPixelsAreThePerson) {
  SyntheticSegmenter segmenter;
  EXPECT_EQ(segmenter.device(), "synthetic");
  // Pixel (x, y) starts at byte (y x 2 + x) x 4, so (1, 1) starts at 12. Pixel (0, 1), at bytes 8
  // to 11, is left as made and expected to be dark. The fourth byte of each pixel is not set
  // either.
  auto frame = PixelBuffer::make(2, 2);
  for (int i = 0; i < 3; ++i) frame->bytes[i] = 200;    // (0, 0) bright
  for (int i = 4; i < 7; ++i) frame->bytes[i] = 127;    // (1, 0) just dark
  for (int i = 12; i < 15; ++i) frame->bytes[i] = 128;  // (1, 1) just bright
  std::vector<uint8_t> mask;
  ASSERT_TRUE(segmenter.segment(*frame, 2, 2, mask));
  EXPECT_THAT(mask, ElementsAre(255, 0, 0, 255));
  // The size asked for has to match the picture: a width of 4 for a picture 2 wide is refused.
  EXPECT_FALSE(segmenter.segment(*frame, 4, 2, mask));
}

TEST(FailingWritersTest, TheNamedFileFailsAfterItsSecondsOrSamplesAndOthersWrite) {
  struct Case {
    const char* name;
    WriterFailure failure;
    int taken;  // of frames 0, 0.1, 0.2, ... s
  };
  // With a limit of 0.35 s the frames at 0, 0.1, 0.2 and 0.3 s are taken and the one at 0.4 s
  // fails; with a limit of two samples, frames 0 and 1 are taken. The third case would fail at
  // once, but it names another file, so all ten pass.
  for (const Case& c :
       {Case{"seconds", {"screen.mp4", 0.35, std::nullopt}, 4}, Case{"samples", {"screen.mp4", std::nullopt, 2}, 2},
        Case{"other file", {"camera.mp4", 0.0, 0}, 10}}) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<test::WriterRecord>();
    auto open = failingWriters(test::recordingWriters(inner), c.failure);
    // The failure names only a file, while the path has a folder: the last part of the path
    // decides.
    auto writer = open("/folder/screen.mp4", FileType::mpeg4);
    int taken = 0;
    for (int i = 0; i < 10; ++i) {
      const Sample frame = videoSample(PixelBuffer::make(2, 2), MediaTime{i, 10}, MediaTime{1, 10});
      if (writer->append(MediaKind::video, frame)) ++taken;
    }
    EXPECT_EQ(taken, c.taken);
    // A refused sample must not reach the wrapped writer either, so both counts agree.
    EXPECT_EQ(inner->appendedCount(), static_cast<size_t>(c.taken));
    const bool failed = c.taken < 10;
    EXPECT_EQ(writer->status() == WriterStatus::failed, failed);
    EXPECT_EQ(writer->readyForMoreMediaData(MediaKind::video), !failed);
    if (failed) {
      // The failure looks like an I/O error from the system, with EIO as its code.
      EXPECT_EQ(platformErrorOf(writer->error()), errorCode(PlatformErrorKind::systemCall, EIO));
    }
  }
}

// Each row is a command line with one fault: an unknown option, a missing or unusable value, or a
// name that the option does not accept.
TEST(SyntheticRecorderTest, BadOptionsGetTheUsageLineAndStatusTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"},
                                             {"--speed"},
                                             {"--speed", "0"},
                                             {"--speed", "fast"},
                                             {"--screen-delay", "soon"},
                                             {"--busy", "synthetic-printer"},
                                             {"--vanish", "synthetic-camera"},
                                             {"--vanish", "synthetic-camera:-1"},
                                             {"--fail-writer", "voice:3"},
                                             {"--permission", "camera=maybe"},
                                             {"--permission", "printer=granted"}}) {
    std::vector<std::string> argv{NRV_RECORDER_SYNTHETIC_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = test::runProcess(argv);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_THAT(run.err, HasSubstr("usage: nrv-recorder-synthetic")) << args[0];
    // The usage line goes to standard error alone, so a program reading standard output gets
    // nothing from a failed start.
    EXPECT_EQ(run.out, "") << args[0];
  }
}

}  // namespace
}  // namespace nrv::recorder
