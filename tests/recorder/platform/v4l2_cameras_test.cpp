// The camera listing and the camera permission through a fake device layer:
// no camera exists on test machines.
#include "recorder/platform/v4l2/v4l2_cameras.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace nrv::recorder {
namespace {

// Video nodes as a driver shows them: each either refuses to open with an
// errno or answers VIDIOC_QUERYCAP.
class FakeLayer final : public V4l2DeviceLayer {
 public:
  struct Node {
    std::string path;
    int openError = 0;
    std::string card;
    std::string bus;
    uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  };
  std::vector<Node> list;
  int openCount = 0;

  std::vector<std::string> nodes() override {
    std::vector<std::string> paths;
    for (const Node& node : list) paths.push_back(node.path);
    return paths;
  }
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
    if (request != VIDIOC_QUERYCAP) return -ENOTTY;
    const Node& node = list.at(fd - 100);
    auto* caps = static_cast<v4l2_capability*>(arg);
    std::memset(caps, 0, sizeof *caps);
    std::strncpy(reinterpret_cast<char*>(caps->card), node.card.c_str(), sizeof caps->card);
    std::strncpy(reinterpret_cast<char*>(caps->bus_info), node.bus.c_str(), sizeof caps->bus_info);
    caps->capabilities = node.deviceCaps | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
    caps->device_caps = node.deviceCaps;
    return 0;
  }
  void close(int) override { --openCount; }
};

using Node = FakeLayer::Node;

TEST(V4l2Cameras, OneEntryPerCapturingDeviceAndTheWordOfAccess) {
  const Node deskCamera{"/dev/video0", 0, "Desk Camera", "usb-0000:00:14.0-1"};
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
      EXPECT_EQ(camera.uniqueId.substr(camera.uniqueId.find('/') + 1), camera.name) << c.what;
    }
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(cameras.defaultDevice(MediaType::video),
              c.ids.empty() ? std::nullopt : std::optional<std::string>(c.ids.front()))
        << c.what;
    EXPECT_EQ(cameras.authorization(), c.access) << c.what;
    EXPECT_TRUE(cameras.devices(MediaType::audio).empty());
    EXPECT_EQ(layer->openCount, 0) << c.what << ": every opened node is closed";
  }
}

}  // namespace
}  // namespace nrv::recorder
