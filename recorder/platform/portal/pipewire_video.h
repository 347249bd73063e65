// The video of a PipeWire node, received as a CPU client: shared-memory
// buffers only (MemFd or MemPtr, no DMA-BUF), in BGRx, BGRA, RGBx or RGBA,
// with the Header (pts) and VideoCrop metadata asked for.
//
// The stream runs on a PipeWire thread loop of its own. A screen cast sends
// a buffer only when the screen changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/platform/portal/portal_picture.h"

namespace nrv::recorder::portal {

// One received picture, borrowed for the duration of the sink's call.
struct ShmPicture {
  const uint8_t* pixels = nullptr;  // the buffer's first row
  size_t stride = 0;
  int width = 0;  // the negotiated size
  int height = 0;
  ShmLayout layout = ShmLayout::bgrx;
  // Where the picture lies in the buffer (VideoCrop), else all of it.
  PixelRect crop;
  // The buffer header's time in nanoseconds of CLOCK_MONOTONIC, when given.
  std::optional<int64_t> ptsNanoseconds;
};

class PipeWireVideo {
 public:
  using PictureSink = std::function<void(const ShmPicture&)>;
  // The stream ended by itself (the node went away, the server broke).
  using EndSink = std::function<void(const std::string& why)>;

  // Connects over `fd` (taken over) to `node`, asking for at most `fps`
  // pictures a second. The sinks are called from the PipeWire thread, `ended`
  // at most once. Throws PlatformError.
  PipeWireVideo(int fd, uint32_t node, int fps, PictureSink picture, EndSink ended);
  // Disconnects; no sink call is running or follows once it returns.
  ~PipeWireVideo();
  PipeWireVideo(const PipeWireVideo&) = delete;
  PipeWireVideo& operator=(const PipeWireVideo&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nrv::recorder::portal
