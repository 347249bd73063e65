// The live camera matte: while the camera is recorded, a person mask for
// every camera frame, written with the picture into "camera-matte.mp4" so
// the desktop application can replace the background later.
//
// The file is one H.264 video twice as tall as the matte's picture: the
// camera picture in the upper half, the mask below it (black background,
// white person, grey at the edge), frame for frame on the session-time axis.
// The manifest calls the layout "stacked-v1" and names the segmenter as its
// method.
//
// The matte must never hold up the recording. offer() only copies the frame
// at matte size; segmentation, the mask's clean-up and writing run on the
// matte's own serial queue. A frame whose turn comes while more than
// `reuseAbove` frames wait reuses the last mask. When `limit` frames wait,
// when segmentation or writing fails, or when it is cancelled, the matte
// switches itself off for good: one line "live camera background off:
// <reason>" on standard error, its file deleted. No failure of the matte
// reaches the recording; the controller learns the outcome from finish().
//
// Threads: offer() on the controller's samples queue; finish() and cancel()
// from the controller, never from the matte's queue. The counters are read
// after finish().
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recorder/capture/media_writer.h"
#include "recorder/capture/serial_queue.h"
#include "recorder/platform/asset_writer.h"
#include "recorder/platform/person_segmenter.h"
#include "recorder/platform/sample.h"

namespace nrv::recorder {

class LiveMatte {
 public:
  static constexpr char kFileName[] = "camera-matte.mp4";
  // Its entry in the manifest's "files".
  static constexpr char kManifestKey[] = "vareveVided";
  static constexpr char kLayout[] = "stacked-v1";
  static constexpr int kLongSide = 1280;
  static constexpr double kFinishTimeout = 20.0;
  static constexpr double kWriterWait = 0.5;  // seconds a frame waits for the writer
  // Pictures kept for reuse: copies of camera frames waiting for the queue,
  // and stacked pictures waiting in the writer (its queue and the one it
  // encodes) plus the one being made. More are made when all are held.
  static constexpr size_t kCopiesKept = 4;
  static constexpr size_t kStackedKept = 8;

  struct Settings {
    int limit = 90;      // frames allowed to wait before the matte gives up
    int reuseAbove = 1;  // more frames waiting than this: the last mask is reused
  };

  // Creates the file at `path` (it must not exist yet) for a camera of that
  // size and queues a warm-up run of `segmenter`, which the matte keeps for
  // the whole recording. Throws the writer's error when the file cannot be
  // made.
  LiveMatte(std::filesystem::path path, int cameraWidth, int cameraHeight, int fps, const AssetWriterFactory& open,
            std::unique_ptr<PersonSegmenter> segmenter, Settings settings);
  LiveMatte(std::filesystem::path path, int cameraWidth, int cameraHeight, int fps, const AssetWriterFactory& open,
            std::unique_ptr<PersonSegmenter> segmenter)
      : LiveMatte(std::move(path), cameraWidth, cameraHeight, fps, open, std::move(segmenter), Settings{}) {}
  // Waits for the queue: a stop's deletion is done once this returns.
  ~LiveMatte();
  LiveMatte(const LiveMatte&) = delete;
  LiveMatte& operator=(const LiveMatte&) = delete;

  // Hands over one camera frame (BGRA) with its session time. Returns after
  // copying it.
  void offer(const Sample& sample, double sessionTime);

  // Waits at most `timeout` seconds for the frames still waiting, then
  // closes the file ending at `at`. True when "camera-matte.mp4" is
  // complete; false when the matte was off, took too long or wrote no frame
  // (its file is deleted then).
  bool finish(double at, double timeout = kFinishTimeout);

  // Switches the matte off and deletes its file.
  void cancel();

  // The matte's picture size for a camera: the long side at most 1280, both
  // sides scaled alike, cut to even numbers, at least 2.
  static std::pair<int, int> size(int cameraWidth, int cameraHeight);
  // A mask byte sharpened: below 30 background, from 225 person, linear
  // between.
  static uint8_t remap(uint8_t value);
  // The mask's blur for a picture `height` rows tall.
  static double blurSigma(int height) { return 1.2 * height / 720.0; }

  const std::filesystem::path& path() const { return path_; }
  int width() const { return width_; }
  int height() const { return height_; }  // of one half
  int fps() const { return fps_; }
  // After finish():
  int64_t frames() const { return frames_; }
  int64_t reusedMasks() const { return reusedMasks_; }
  std::string device() const { return segmenter_->device(); }
  std::string method() const { return segmenter_->method(); }

 private:
  // A camera frame at matte size: a copy, or the camera's own picture when
  // that already is one (the camera layer hands on pictures of its own,
  // never a device's buffer, so holding one holds up nothing).
  struct Frame {
    std::shared_ptr<const PixelBuffer> picture;
    double sessionTime = 0;
  };

  void process(const Frame& frame);
  // Sharpened mask of the frame into `mask`; throws on failure.
  void segment(const PixelBuffer& picture, std::vector<uint8_t>& mask);
  // average_ = the masks of previous_, byte for byte, rounded down.
  void average(size_t pixels);
  // Appends the frame to the file; throws on failure.
  void write(const Frame& frame, const std::vector<uint8_t>& blurred);
  // Off for good, with one line on standard error. The writer is cancelled
  // and the file deleted on the matte's queue, never under a running append;
  // `onQueue` when the caller is that queue's task.
  void stop(const std::string& reason, bool onQueue);
  void discardFile();

  const std::filesystem::path path_;
  int width_ = 0;
  int height_ = 0;
  int fps_ = 30;
  Settings settings_;
  std::unique_ptr<MediaWriter> writer_;
  std::unique_ptr<PersonSegmenter> segmenter_;

  // Copies of camera frames of another size; used on the samples queue.
  PixelBufferPool copies_;

  std::mutex lock_;  // guards waiting_, failed_, finished_
  int waiting_ = 0;
  bool failed_ = false;
  bool finished_ = false;

  // Touched only on the queue (and by finish() once the queue is idle).
  std::optional<std::vector<uint8_t>> lastMask_;
  std::vector<std::vector<uint8_t>> previous_;  // oldest first, at most 3
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> average_;
  std::vector<uint8_t> blurred_;
  // Stacked pictures: each is overwritten whole, so one the writer has let
  // go is used again rather than made and cleared anew.
  PixelBufferPool stacked_;
  int64_t frames_ = 0;
  int64_t reusedMasks_ = 0;

  // Last, so its thread is joined before anything it uses goes away.
  SerialQueue work_{"recorder.matte"};
};

}  // namespace nrv::recorder
