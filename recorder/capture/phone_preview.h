// The live preview of a cabled phone's screen, sent to the desktop
// application as small JPEG images on a channel it opened for us
// (the program passes the descriptor; main claims descriptor 3 for it, see
// control/preview_descriptor.h).
//
// Channel format, written only by the recorder: records with no header and no
// terminator, each the image's length N as an unsigned 32-bit big-endian
// number followed by N bytes of JPEG (the frame scaled to at most 720 pixels
// high, aspect ratio kept, never enlarged; quality 65). Records never
// interleave; at most one every 1/30 s of host time, frames in between are
// skipped, not queued.
//
// Threads: offer() and clearBusy() are called on the controller's samples
// queue. Encoding and writing run on the preview's own queue, one frame at a
// time, since a frame is only accepted after the previous one's `done`. A
// reader that stops reading holds up the write; frames are skipped until it
// finishes. A write error (the reader went away) switches the preview off
// without a word on any output; the recording goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "recorder/capture/scaled_picture.h"
#include "recorder/capture/serial_queue.h"
#include "recorder/platform/sample.h"

namespace nrv::recorder {

// Whether `fd` is open as a pipe or a socket, the descriptors a preview may
// be written to.
bool previewChannel(int fd);

class PhonePreview {
 public:
  static constexpr double kInterval = 1.0 / 30;  // host seconds between records, at least
  static constexpr int kMaxHeight = 720;         // pixels
  static constexpr int kQuality = 65;            // JPEG quality, 0..100
  // How long a closing preview waits for a reader that has stopped reading
  // before it abandons the record in hand.
  static constexpr int kClosingWaitMs = 1000;

  // The preview on `fd`, which it writes to but does not own. It is available
  // only when `fd` is a pipe or a socket now; for descriptor 3 that is the
  // verdict of claimPreviewDescriptor().
  explicit PhonePreview(int fd);
  // Finishes the frame in hand (its `done` is called) and then returns.
  ~PhonePreview();
  PhonePreview(const PhonePreview&) = delete;
  PhonePreview& operator=(const PhonePreview&) = delete;

  bool available() const { return available_; }

  // Whether previews are wanted; off at creation, and switched off by a
  // write error until turned on again.
  bool on() const { return on_; }
  void setOn(bool on) { on_ = on; }

  // A frame is being encoded or written: set when a frame is accepted,
  // cleared by the caller once that frame's `done` has run.
  bool busy() const { return busy_; }
  void clearBusy() { busy_ = false; }

  // Offers a phone frame shown at `host` seconds. Takes it when the preview
  // is available and on, not busy, the sample holds a picture, and at least
  // 1/30 s passed since the last frame taken; otherwise returns and `done` is
  // never called. A frame taken is encoded and written on the preview's
  // queue, and `done` is called there afterwards, whatever happened to it.
  void offer(const Sample& sample, double host, std::function<void()> done);

  // The preview size of a picture: at most 720 high, aspect ratio kept
  // (width rounded to the nearest pixel, at least 1), never enlarged.
  static PixelSize previewSize(int width, int height);

  // One record: the 4-byte big-endian length of `jpeg`, then `jpeg`.
  static std::vector<uint8_t> record(const std::vector<uint8_t>& jpeg);

  // Writes all of `bytes` to `fd`, going on after interruptions by signals.
  // False on an error, or when `closing` is set while the reader has not
  // taken anything for kClosingWaitMs. Nothing to write counts as written.
  static bool writeAll(int fd, const std::vector<uint8_t>& bytes, const std::atomic<bool>& closing);

 private:
  void encodeAndWrite(const std::shared_ptr<const PixelBuffer>& picture);

  const int fd_;
  const bool available_;
  std::atomic<bool> on_{false};
  std::atomic<bool> busy_{false};
  double last_ = 0;  // host seconds of the last frame taken
  std::atomic<bool> closing_{false};
  // The JPEG compressor, used on the queue only.
  std::unique_ptr<void, int (*)(void*)> compressor_;
  // Last, so that it is destroyed first: its tasks use the members above.
  SerialQueue queue_{"recorder.preview"};
};

}  // namespace nrv::recorder
