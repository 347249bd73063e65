/*
 * Finds cameras by walking the device nodes afresh for each question; no list is kept between
 * calls. The system layer passes failed opens, ioctls and polls up as negative errno values, so
 * the code above it reads return values and not errno. A walk opens a node, reads its capabilities
 * and format, closes it again and records the camera beside its path. Opening a camera repeats the
 * walk to turn an identifier into a path, opens that node again and gives the descriptor to the
 * session, which closes it in the end.
 */
#include "recorder/platform/v4l2/v4l2_cameras.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "recorder/platform/platform_error.h"
#include "recorder/platform/v4l2/v4l2_capture.h"

namespace nrv::recorder {
namespace {

class SystemLayer final : public V4l2DeviceLayer {
 public:
  std::vector<std::string> nodes() override {
    // The number is kept beside the path so that the sort is numeric: as plain text, video10 would
    // come before video2.
    std::vector<std::pair<long, std::string>> found;
    if (DIR* dir = ::opendir("/dev")) {
      while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0') continue;
        char* end = nullptr;
        const long number = std::strtol(name + 5, &end, 10);
        // A name with anything after the digits, such as video0x, is passed over.
        if (*end != '\0') continue;
        found.emplace_back(number, std::string("/dev/") + name);
      }
      ::closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [number, path] : found) paths.push_back(std::move(path));
    return paths;
  }

  int open(const std::string& path) override {
    // Without blocking, VIDIOC_DQBUF answers EAGAIN when no frame is ready; the capture loop
    // counts on that to get back to its check for a stop.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    int result;
    // A call interrupted by a signal is repeated. A positive result is flattened to 0, since
    // callers test for 0.
    do {
      result = ::ioctl(fd, request, arg);
    } while (result < 0 && errno == EINTR);
    return result >= 0 ? 0 : -errno;
  }

  void* mmap(int fd, size_t length, int64_t offset) override {
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    return address == MAP_FAILED ? nullptr : address;
  }

  void munmap(void* address, size_t length) override { ::munmap(address, length); }

  int poll(int fd, int timeoutMs) override {
    pollfd entry{fd, POLLIN, 0};
    const int result = ::poll(&entry, 1, timeoutMs);
    if (result < 0) return -errno;
    return result == 0 ? 0 : entry.revents;
  }

  void close(int fd) override { ::close(fd); }
};

std::string fieldText(const __u8* field, size_t size) {
  // The field may be full to its last byte with no terminating zero, so the search for the end is
  // bounded by its size.
  const auto* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, size));
}

struct Survey {
  std::vector<CaptureDeviceInfo> cameras;
  std::vector<std::string> paths;  // each camera's node
  size_t nodes = 0;
  size_t refused = 0;  // nodes that refused us access
};

Survey survey(V4l2DeviceLayer& layer) {
  Survey result;
  std::set<std::string> seen;
  for (const std::string& path : layer.nodes()) {
    ++result.nodes;
    const int fd = layer.open(path);
    if (fd < 0) {
      // Other errors, such as a busy node, raise the node count but not this one, so a single such
      // node keeps authorization() from answering denied.
      if (fd == -EACCES || fd == -EPERM) ++result.refused;
      continue;
    }
    v4l2_capability caps{};
    const bool queried = layer.ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0;
    // The node's own capabilities, when the driver tells them apart from
    // the whole device's.
    const uint32_t nodeCaps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
    if (!queried || (nodeCaps & V4L2_CAP_VIDEO_CAPTURE) == 0) {
      layer.close(fd);
      continue;
    }
    CaptureDeviceInfo camera;
    camera.name = fieldText(caps.card, sizeof caps.card);
    camera.uniqueId = fieldText(caps.bus_info, sizeof caps.bus_info) + "/" + camera.name;
    camera.hasVideo = true;
    // A camera without a readable format stays listed, its size not filled in; open() is where it
    // fails.
    if (const std::optional<V4l2Format> format = chooseFormat(layer, fd)) {
      camera.width = format->width;
      camera.height = format->height;
    }
    layer.close(fd);
    // A second capture node with the same bus and card name is dropped, so the lowest-numbered one
    // stands for the camera.
    if (!seen.insert(camera.uniqueId).second) continue;
    result.cameras.push_back(std::move(camera));
    result.paths.push_back(path);
  }
  return result;
}

}  // namespace

std::shared_ptr<V4l2DeviceLayer> systemV4l2Layer() { return std::make_shared<SystemLayer>(); }

V4l2Cameras::V4l2Cameras(std::shared_ptr<V4l2DeviceLayer> layer) : layer_(std::move(layer)) {}

std::vector<CaptureDeviceInfo> V4l2Cameras::devices(MediaType type) {
  if (type != MediaType::video) return {};
  return survey(*layer_).cameras;
}

std::optional<std::string> V4l2Cameras::defaultDevice(MediaType type) {
  if (type != MediaType::video) return std::nullopt;
  std::vector<CaptureDeviceInfo> cameras = survey(*layer_).cameras;
  if (cameras.empty()) return std::nullopt;
  return cameras.front().uniqueId;
}

std::unique_ptr<CaptureSession> V4l2Cameras::open(const std::string& uniqueId, FailureSink failed) {
  const Survey found = survey(*layer_);
  const auto camera = std::find_if(found.cameras.begin(), found.cameras.end(),
                                   [&](const CaptureDeviceInfo& info) { return info.uniqueId == uniqueId; });
  if (camera == found.cameras.end()) {
    throw PlatformError(PlatformErrorKind::deviceNotConnected, "The camera is not connected.");
  }
  const int fd = layer_->open(found.paths[static_cast<size_t>(camera - found.cameras.begin())]);
  if (fd == -EBUSY) throw PlatformError(PlatformErrorKind::deviceInUse, "The camera is in use.");
  if (fd < 0) {
    throw PlatformError(PlatformErrorKind::deviceUnavailable,
                        std::string("The camera cannot be opened: ") + std::strerror(-fd));
  }
  const std::optional<V4l2Format> format = chooseFormat(*layer_, fd);
  if (!format) {
    // No session owns the descriptor yet, so it has to be closed before the throw.
    layer_->close(fd);
    throw PlatformError(PlatformErrorKind::deviceUnavailable,
                        "The camera offers no picture format the recorder reads.");
  }
  return std::make_unique<V4l2Session>(layer_, fd, *format, std::move(failed));
}

CaptureAuthorization V4l2Cameras::authorization() {
  const Survey found = survey(*layer_);
  // Without the test for zero nodes, a machine with no camera would compare 0 with 0 and read as
  // denied.
  return found.nodes > 0 && found.refused == found.nodes ? CaptureAuthorization::denied
                                                        : CaptureAuthorization::authorized;
}

}  // namespace nrv::recorder
