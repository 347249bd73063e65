// The camera listing, the camera permission and camera capture through fake
// device layers: no camera exists on test machines.
#include "recorder/platform/v4l2/v4l2_cameras.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "recorder/platform/host_clock.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/synthetic/synthetic_pattern.h"
#include "recorder/platform/synthetic/synthetic_v4l2.h"

namespace nrv::recorder {
namespace {

// Video nodes as a driver shows them: each either refuses to open with an
// errno or answers VIDIOC_QUERYCAP.
class FakeLayer final : public V4l2DeviceLayer {
 public:
  // openError holds a positive errno, or 0 for a node that opens. The capabilities come last with
  // a default, so a node listed with four values is a streaming picture node.
  struct Node {
    std::string path;
    int openError = 0;
    std::string card;
    std::string bus;
    uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  };
  std::vector<Node> list;
  // Descriptors open at this moment, not opens so far: close() takes one off, so 0 means that
  // opens and closes balance.
  int openCount = 0;

  std::vector<std::string> nodes() override {
    std::vector<std::string> paths;
    for (const Node& node : list) paths.push_back(node.path);
    return paths;
  }
  // The descriptor is 100 plus the index in the list, which lets ioctl() find the node again: the
  // third node opens as 102. A refused open returns the negated errno and leaves openCount alone,
  // as there is nothing to close.
  int open(const std::string& path) override {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].path != path) continue;
      if (list[i].openError != 0) return -list[i].openError;
      ++openCount;
      return 100 + static_cast<int>(i);
    }
    return -ENOENT;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    // Capabilities are the one question answered here, so a listing over this layer has to cope
    // with -ENOTTY when it asks for formats or sizes.
    if (request != VIDIOC_QUERYCAP) return -ENOTTY;
    const Node& node = list.at(fd - 100);
    auto* caps = static_cast<v4l2_capability*>(arg);
    std::memset(caps, 0, sizeof *caps);
    // strncpy fills the rest of the field with zeros but adds no terminator when the text takes up
    // the whole field, so names in the cases must stay shorter than the field.
    std::strncpy(reinterpret_cast<char*>(caps->card), node.card.c_str(), sizeof caps->card);
    std::strncpy(reinterpret_cast<char*>(caps->bus_info), node.bus.c_str(), sizeof caps->bus_info);
    // The wider field also claims metadata capture for a picture node, while device_caps describes
    // this node alone. V4L2_CAP_DEVICE_CAPS tells the reader that device_caps is filled in.
    caps->capabilities = node.deviceCaps | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
    caps->device_caps = node.deviceCaps;
    return 0;
  }
  // Nothing streams through this layer, so mapping and polling are mere stubs. Streaming is tested
  // with the synthetic layer.
  void* mmap(int, size_t, int64_t) override { return nullptr; }
  void munmap(void*, size_t) override {}
  int poll(int, int) override { return -EINVAL; }
  void close(int) override { --openCount; }
};

using Node = FakeLayer::Node;

TEST(V4l2Cameras, OneEntryPerCapturingDeviceAndTheWordOfAccess) {
  const Node deskCamera{"/dev/video0", 0, "Desk Camera", "usb-0000:00:14.0-1"};
  // Same card and bus as the desk camera but no picture capture, as when one device shows two
  // nodes. It must not add a second entry.
  const Node deskMetadata{"/dev/video1", 0, "Desk Camera", "usb-0000:00:14.0-1", V4L2_CAP_META_CAPTURE};
  const Node lockedCamera{"/dev/video2", EACCES, "Locked", "usb-0000:00:14.0-2"};
  const Node boardCamera{"/dev/video10", 0, "Board Camera", "usb-0000:00:14.0-3"};
  const Node busyCamera{"/dev/video3", EBUSY, "Busy", "usb-0000:00:14.0-4"};
  const Node lockedToo{"/dev/video4", EPERM, "Locked too", "usb-0000:00:14.0-5"};
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    std::vector<std::string> ids;
    CaptureAuthorization access;
  };
  // Access is denied when nodes exist and all of them refuse with EACCES or EPERM. One EBUSY among
  // them is enough for authorized, though no camera can be listed, and so is an empty list.
  const Case cases[] = {
      {"two cameras, one refusing us", {deskCamera, deskMetadata, lockedCamera},
       {"usb-0000:00:14.0-1/Desk Camera"}, CaptureAuthorization::authorized},
      {"two open cameras, in node order", {deskCamera, deskMetadata, boardCamera},
       {"usb-0000:00:14.0-1/Desk Camera", "usb-0000:00:14.0-3/Board Camera"}, CaptureAuthorization::authorized},
      {"every node refuses us", {lockedCamera, lockedToo}, {}, CaptureAuthorization::denied},
      {"a busy node is no refusal", {lockedCamera, busyCamera}, {}, CaptureAuthorization::authorized},
      {"no nodes", {}, {}, CaptureAuthorization::authorized},
  };
  for (const Case& c : cases) {
    auto layer = std::make_shared<FakeLayer>();
    layer->list = c.nodes;
    V4l2Cameras cameras(layer);
    std::vector<std::string> ids;
    for (const CaptureDeviceInfo& camera : cameras.devices(MediaType::video)) {
      ids.push_back(camera.uniqueId);
      EXPECT_TRUE(camera.hasVideo);
      // An id is the bus, a slash and the card name, so "usb-0000:00:14.0-1/Desk Camera" gives
      // "Desk Camera". Cutting at the first slash works because no bus in the cases contains one.
      EXPECT_EQ(camera.uniqueId.substr(camera.uniqueId.find('/') + 1), camera.name) << c.what;
    }
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(cameras.defaultDevice(MediaType::video),
              c.ids.empty() ? std::nullopt : std::optional<std::string>(c.ids.front()))
        << c.what;
    EXPECT_EQ(cameras.authorization(), c.access) << c.what;
    EXPECT_TRUE(cameras.devices(MediaType::audio).empty());
    // Checked after the listing, the default device and the authorization have all run, so a
    // descriptor left open by one of them shows up here.
    EXPECT_EQ(layer->openCount, 0) << c.what << ": every opened node is closed";
  }
}

using Fake = SyntheticV4l2Layer;

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Frames a session delivered, with their host times.
struct Received {
  // Guards the three vectors and the stored exception, since frames arrive while the test thread
  // is polling. The vectors grow together under one lock, so an index means the same frame in all
  // three.
  std::mutex mutex;
  std::vector<Sample> samples;
  std::vector<double> hosts;
  std::vector<double> arrivals;  // hostSeconds() when each arrived
  std::atomic<int> failures{0};
  std::exception_ptr failure;

  // The returned function keeps a pointer to this object, so a Received must outlive the session
  // it is given to. The tests declare it before the session, which is then destroyed first.
  SampleSink sink() {
    return [this](Sample sample, double host) {
      std::lock_guard<std::mutex> guard(mutex);
      samples.push_back(std::move(sample));
      hosts.push_back(host);
      arrivals.push_back(hostSeconds());
    };
  }
  FailureSink failed() {
    return [this](std::exception_ptr error) {
      std::lock_guard<std::mutex> guard(mutex);
      // Stored before the counter goes up, so a test that has seen failures reach 1 can read the
      // exception without the lock.
      failure = error;
      ++failures;
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return samples.size();
  }
};

TEST(V4l2Cameras, ActiveFormatIsTheLargestAt30WithinTheCap) {
  using Size = Fake::Size;
  struct Case {
    const char* what;
    std::vector<uint32_t> formats;
    std::vector<Size> sizes;
    int width, height;
    uint32_t pixelFormat;
    int rate;  // set by VIDIOC_S_PARM, 0: left alone
  };
  // A size that reaches 30 fps beats a larger one that does not: 1280x720 at 30 wins over
  // 1920x1080 at 5. With sizes beyond the cap alone, the smallest is taken, 2560x1440 rather than
  // 3840x2160.
  const Case cases[] = {
      {"1080p only at 5 fps", {V4L2_PIX_FMT_YUYV}, {{640, 480, {30, 15}}, {1280, 720, {30}}, {1920, 1080, {5}}},
       1280, 720, V4L2_PIX_FMT_YUYV, 30},
      {"both formats at 1080p30: YUYV", {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG},
       {{640, 480, {30}}, {1920, 1080, {30}}}, 1920, 1080, V4L2_PIX_FMT_YUYV, 30},
      {"nothing at 30: the largest, at its own rate", {V4L2_PIX_FMT_MJPEG}, {{640, 360, {24}}, {1280, 720, {1, 24}}},
       1280, 720, V4L2_PIX_FMT_MJPEG, 0},
      {"beyond the cap only: the smallest", {V4L2_PIX_FMT_YUYV}, {{3840, 2160, {30}}, {2560, 1440, {30}}}, 2560,
       1440, V4L2_PIX_FMT_YUYV, 30},
      {"sizes beyond the cap are passed over", {V4L2_PIX_FMT_MJPEG}, {{2560, 1440, {30}}, {1280, 960, {30}}}, 1280,
       960, V4L2_PIX_FMT_MJPEG, 30},
  };
  for (const Case& c : cases) {
    Fake::Settings settings;
    settings.formats = c.formats;
    settings.sizes = c.sizes;
    auto layer = std::make_shared<Fake>(settings);
    V4l2Cameras cameras(layer);
    // The listing must already name the size that a session will later set, so both are held
    // against the same expected width.
    const std::vector<CaptureDeviceInfo> listed = cameras.devices(MediaType::video);
    ASSERT_EQ(listed.size(), 1u) << c.what;
    EXPECT_EQ(listed[0].uniqueId, Fake::kCameraId);
    EXPECT_EQ(listed[0].width, c.width) << c.what;
    EXPECT_EQ(listed[0].height, c.height) << c.what;

    Received received;
    std::unique_ptr<CaptureSession> session = cameras.open(Fake::kCameraId, received.failed());
    ASSERT_TRUE(session->addVideoOutput(30, received.sink()));
    EXPECT_FALSE(session->addAudioOutput(received.sink()));
    session->start();
    EXPECT_TRUE(session->running()) << c.what;
    session->stop();
    // Read after stop(), so these are the settings that start() left on the device.
    const Fake::Seen seen = layer->seen();
    EXPECT_EQ(seen.pixelFormat, c.pixelFormat) << c.what;
    EXPECT_EQ(seen.width, c.width) << c.what;
    EXPECT_EQ(seen.rate, c.rate) << c.what;
  }
}

// The mean absolute difference of two BGRA pictures of one size, colour
// bytes only.
double meanDifference(const PixelBuffer& a, const PixelBuffer& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) {
    // Every fourth byte is alpha and would pull the mean down if counted: two pixels give eight
    // bytes, of which six enter the sum.
    if (i % 4 == 3) continue;
    sum += std::abs(a.bytes[i] - b.bytes[i]);
    ++n;
  }
  return sum / static_cast<double>(n);
}

TEST(V4l2Cameras, StreamsYuyvAndMotionJpegAsBgraOnTheHostClock) {
  for (const uint32_t format : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}) {
    for (const bool monotonic : {true, false}) {
      const std::string what = std::string(format == V4L2_PIX_FMT_YUYV ? "YUYV" : "MJPEG") +
                               (monotonic ? ", stamped by the driver" : ", stamped at dequeue");
      Fake::Settings settings;
      settings.formats = {format};
      settings.sizes = {{320, 240, {30}}};
      settings.monotonicStamps = monotonic;
      auto layer = std::make_shared<Fake>(settings);
      {
        // The inner scope destroys the session and the cameras before the descriptor count is
        // checked below. The layer is declared outside it, so it can still be asked.
        V4l2Cameras cameras(layer);
        Received received;
        std::unique_ptr<CaptureSession> session = cameras.open(Fake::kCameraId, received.failed());
        ASSERT_TRUE(session->addVideoOutput(30, received.sink()));
        session->start();
        ASSERT_TRUE(session->running());
        // Waits at most about two seconds. Eight frames at 30 fps need roughly 0.27 seconds, so
        // the loop normally ends early.
        for (int i = 0; i < 200 && received.count() < 8; ++i) sleepFor(0.01);
        session->stop();
        const size_t delivered = received.count();
        // Three frame times at 30 fps, long enough for a capture loop that is still running to
        // deliver again and change the count.
        sleepFor(0.1);
        EXPECT_EQ(received.count(), delivered) << what << ": nothing after stop";
        ASSERT_GE(delivered, 8u) << what;

        const Fake::Seen seen = layer->seen();
        // The session still exists here, so it is stop() that must unmap the buffers and end
        // streaming, not the destructor.
        EXPECT_EQ(seen.mappedBuffers, 0) << what;
        EXPECT_FALSE(seen.streaming) << what;
        for (size_t i = 0; i < delivered; ++i) {
          const PixelBuffer& picture = *received.samples[i].image;
          ASSERT_EQ(picture.width, 320);
          ASSERT_EQ(picture.height, 240);
          // The number is read back from the picture itself. Frame i must carry i, so a dropped,
          // repeated or swapped frame fails here.
          EXPECT_EQ(readFrameNumber(picture), static_cast<int64_t>(i)) << what;
          // Converting from YUYV and decoding JPEG both lose a little, so the colours may differ
          // by a mean of less than 4 levels instead of matching exactly.
          EXPECT_LT(meanDifference(picture, *layer->picture(static_cast<int64_t>(i))), 4) << what;
          // The sample's time is the host time in whole nanoseconds: 12.5 seconds becomes
          // 12500000000.
          EXPECT_EQ(received.samples[i].presentationTime().nanoseconds(), std::llround(received.hosts[i] * 1e9));
          EXPECT_LE(received.hosts[i], received.arrivals[i]) << what;
          // Together with the check above, this puts the stamp within the half second before
          // arrival. A stamp from a clock with another starting point would fall outside.
          EXPECT_GT(received.hosts[i], received.arrivals[i] - 0.5) << what;
          if (i == 0) continue;
          // The driver's stamps keep its even rate; stamps at dequeue only
          // keep the order.
          if (monotonic) {
            EXPECT_NEAR(received.hosts[i] - received.hosts[i - 1], 1.0 / 30, 0.001) << what;
          } else {
            EXPECT_GT(received.hosts[i], received.hosts[i - 1]) << what;
          }
        }
        EXPECT_EQ(received.failures.load(), 0);
      }
      EXPECT_EQ(layer->seen().openDescriptors, 0) << what << ": the node is closed with the session";
    }
  }
}

TEST(V4l2Cameras, BusyRefusingAndVanishingCameras) {
  {
    V4l2Cameras cameras(std::make_shared<Fake>(Fake::Settings{}));
    // The layer does have a camera, but under another id. The open must throw, since returning
    // normally runs into ADD_FAILURE.
    try {
      cameras.open("usb-other/Camera", [](std::exception_ptr) {});
      ADD_FAILURE() << "opened a camera that is not there";
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.kind(), PlatformErrorKind::deviceNotConnected);
    }
  }
  for (const bool busy : {true, false}) {
    // Busy when streaming starts, or answering another format: not running,
    // and nothing left mapped.
    Fake::Settings settings;
    // Exactly one of the two faults is set in each turn, so the busy turn accepts the format and
    // the other turn is not busy.
    settings.busy = busy;
    settings.refusesFormat = !busy;
    auto layer = std::make_shared<Fake>(settings);
    V4l2Cameras cameras(layer);
    Received received;
    std::unique_ptr<CaptureSession> session = cameras.open(Fake::kCameraId, received.failed());
    ASSERT_TRUE(session->addVideoOutput(30, received.sink()));
    session->start();
    EXPECT_FALSE(session->running()) << busy;
    EXPECT_EQ(layer->seen().mappedBuffers, 0);
    // Stopping a session that never got running must be harmless too.
    session->stop();
    EXPECT_EQ(received.count(), 0u);
  }
  {
    // Gone while streaming: one failure, no longer listed.
    Fake::Settings settings;
    settings.sizes = {{160, 120, {30}}};
    settings.vanishAfter = 0.3;
    auto layer = std::make_shared<Fake>(settings);
    V4l2Cameras cameras(layer);
    Received received;
    std::unique_ptr<CaptureSession> session = cameras.open(Fake::kCameraId, received.failed());
    ASSERT_TRUE(session->addVideoOutput(30, received.sink()));
    session->start();
    for (int i = 0; i < 200 && received.failures.load() == 0; ++i) sleepFor(0.01);
    // Has to be an ASSERT: without a failure the stored exception is null, and rethrowing a null
    // exception_ptr is undefined behaviour.
    ASSERT_EQ(received.failures.load(), 1);
    try {
      std::rethrow_exception(received.failure);
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.kind(), PlatformErrorKind::deviceNotConnected);
    }
    // Frames came before the loss, so the camera vanished in mid-stream and did not merely fail to
    // start.
    EXPECT_GT(received.count(), 3u);
    EXPECT_TRUE(cameras.devices(MediaType::video).empty());
    session->stop();
    // Stopping after the loss must not report it a second time.
    EXPECT_EQ(received.failures.load(), 1);
  }
}

}  // namespace
}  // namespace nrv::recorder
