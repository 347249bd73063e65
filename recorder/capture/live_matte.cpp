/*
 * Turns camera frames into a stacked picture-and-mask video without holding up the caller. offer()
 * counts a frame in under the lock, brings it to matte size where needed and posts it. On the
 * serial queue process() makes a mask or reuses the last, averages and blurs it, and write()
 * appends the stacked picture. `waiting_` ties the threads together: it rises in offer() and falls
 * when process() is done, and it drives mask reuse, the give-up limit and the wait in finish(). A
 * failed frame goes through stop(), which takes effect once and deletes the file on the queue.
 */
#include "recorder/capture/live_matte.h"

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "common/io.h"
#include "recorder/capture/recorder_error.h"
#include "recorder/platform/host_clock.h"

namespace nrv::recorder {
namespace {

void offLine(const std::string& reason) { writeFully(STDERR_FILENO, "live camera background off: " + reason + "\n"); }

std::string describe(std::exception_ptr error) { return mappedError(error).message(); }

// Built once, on first use, so sharpening a mask costs one lookup per byte instead of a division.
const std::array<uint8_t, 256>& remapTable() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = LiveMatte::remap(static_cast<uint8_t>(v));
    return t;
  }();
  return table;
}

// Shares the picture's memory, so writing to the view changes the picture, and the picture must
// outlive the view.
cv::Mat view(const PixelBuffer& picture) {
  return cv::Mat(picture.height, picture.width, CV_8UC4, const_cast<uint8_t*>(picture.data()),
                 picture.bytesPerRow);
}

}  // namespace

// Scales down only: 2560 x 1440 becomes 1280 x 720, while 640 x 361 keeps its scale and is cut to
// 640 x 360.
std::pair<int, int> LiveMatte::size(int cameraWidth, int cameraHeight) {
  const double scale = std::min(static_cast<double>(kLongSide) / std::max(cameraWidth, cameraHeight), 1.0);
  auto side = [&](int value) { return std::max(2, static_cast<int>(value * scale) / 2 * 2); };
  return {side(cameraWidth), side(cameraHeight)};
}

// Integer division rounds down: 127 gives 97 * 255 / 195 = 126, and 224 gives 253, just under the
// jump to 255.
uint8_t LiveMatte::remap(uint8_t value) {
  if (value < 30) return 0;
  if (value >= 225) return 255;
  return static_cast<uint8_t>((value - 30) * 255 / 195);
}

LiveMatte::LiveMatte(std::filesystem::path path, int cameraWidth, int cameraHeight, int fps,
                     const AssetWriterFactory& open, std::unique_ptr<PersonSegmenter> segmenter, Settings settings)
    : path_(std::move(path)),
      width_(size(cameraWidth, cameraHeight).first),
      height_(size(cameraWidth, cameraHeight).second),
      fps_(fps),
      settings_(settings),
      segmenter_(std::move(segmenter)),
      copies_(width_, height_, kCopiesKept),
      stacked_(width_, 2 * height_, kStackedKept) {
  writer_ = std::make_unique<MediaWriter>(path_, width_, 2 * height_, fps_, false, open);
  // The model's first run is slow: done before the first real frame.
  work_.post([this] {
    std::shared_ptr<PixelBuffer> black = PixelBuffer::make(width_, height_);
    std::vector<uint8_t> mask;
    try {
      // The mask is a local and errors are dropped: a segmenter that cannot run fails again on the
      // first real frame, where process() reports it.
      segmenter_->segment(*black, width_, height_, mask);
    } catch (...) {
    }
  });
}

LiveMatte::~LiveMatte() = default;

void LiveMatte::offer(const Sample& sample, double sessionTime) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (failed_ || finished_) return;
  }
  if (!sample.image) return;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (waiting_ >= settings_.limit) {
      // stop() takes `lock_` itself and the mutex is not recursive, so it must be released first.
      guard.unlock();
      stop("the camera background fell behind", false);
      return;
    }
    // Counted before posting, so the place is held while the frame is copied. From here each way
    // out must give it back: the rejection below does, and process() does for posted frames.
    ++waiting_;
  }
  const PixelBuffer& camera = *sample.image;
  if (camera.pixelFormat != PixelBuffer::kBGRA || camera.width < 1 || camera.height < 1 ||
      camera.bytesPerRow < static_cast<size_t>(camera.width) * 4 ||
      camera.size() < camera.bytesPerRow * static_cast<size_t>(camera.height)) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      --waiting_;
    }
    stop("a camera frame could not be copied", false);
    return;
  }
  Frame frame{sample.image, sessionTime};
  if (camera.width != width_ || camera.height != height_) {
    // This copy frees the camera's picture at once.
    std::shared_ptr<PixelBuffer> copy = copies_.take();
    // The pool's picture already has the target size and type, so OpenCV fills it in place instead
    // of allocating.
    cv::resize(view(camera), view(*copy), cv::Size(width_, height_), 0, 0, cv::INTER_LINEAR);
    frame.picture = std::move(copy);
  }
  work_.post([this, frame = std::move(frame)] { process(frame); });
}

void LiveMatte::process(const Frame& frame) {
  bool reuse = false;
  bool off = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    off = failed_ || finished_;
    // The count includes this frame.
    reuse = lastMask_ && waiting_ > settings_.reuseAbove;
  }
  // Once the matte is off, queued frames skip the work but still reach the count-down below.
  if (!off) {
    try {
      if (reuse) {
        ++reusedMasks_;
      } else {
        segment(*frame.picture, raw_);
        lastMask_ = raw_;
      }
      // A reused mask enters the history too: after two reuses in a row all three entries are the
      // same mask.
      previous_.push_back(*lastMask_);
      if (previous_.size() > 3) previous_.erase(previous_.begin());

      // The average of the last masks, rounded down, against flicker.
      const size_t pixels = static_cast<size_t>(width_) * static_cast<size_t>(height_);
      average_.resize(pixels);
      average(pixels);
      // Soft edges; the border is extended outwards so the mask does not
      // darken at the picture's edge.
      blurred_.resize(pixels);
      const cv::Mat average(height_, width_, CV_8U, average_.data());
      cv::Mat blurred(height_, width_, CV_8U, blurred_.data());
      // A fixed share of the height, so the softness looks alike at any size: 1.2 at 720 rows, 0.6
      // at 360. The empty kernel size below makes OpenCV derive the kernel from sigma.
      const double sigma = blurSigma(height_);
      cv::GaussianBlur(average, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
      write(frame, blurred_);
    } catch (...) {
      stop(describe(std::current_exception()), true);
    }
  }
  // Lowered only after the frame is written, so when finish() sees zero on a running matte, the
  // frames counted in have been dealt with.
  std::lock_guard<std::mutex> guard(lock_);
  --waiting_;
}

void LiveMatte::average(size_t pixels) {
  uint8_t* out = average_.data();
  const uint8_t* a = previous_[0].data();
  switch (previous_.size()) {
    case 1:
      std::copy_n(a, pixels, out);
      break;
    case 2: {
      const uint8_t* b = previous_[1].data();
      for (size_t i = 0; i < pixels; ++i) out[i] = static_cast<uint8_t>((a[i] + b[i]) >> 1);
      break;
    }
    default: {
      // sum / 3 rounded down, exact for every sum up to 765.
      const uint8_t* b = previous_[1].data();
      const uint8_t* c = previous_[2].data();
      for (size_t i = 0; i < pixels; ++i) {
        out[i] = static_cast<uint8_t>((static_cast<uint32_t>(a[i] + b[i] + c[i]) * 21846u) >> 16);
      }
    }
  }
}

// No mask, or one of the wrong size, throws before the matrix below is laid over it, which would
// otherwise read past its end. process() turns the throw into a stop.
void LiveMatte::segment(const PixelBuffer& picture, std::vector<uint8_t>& mask) {
  if (!segmenter_->segment(picture, width_, height_, mask) ||
      mask.size() != static_cast<size_t>(width_) * static_cast<size_t>(height_)) {
    throw RecorderError(RecorderErrorCode::writerFailed, "The person segmentation gave no mask.");
  }
  const cv::Mat bytes(height_, width_, CV_8U, mask.data());
  const cv::Mat table(1, 256, CV_8U, const_cast<uint8_t*>(remapTable().data()));
  cv::LUT(bytes, table, bytes);
}

void LiveMatte::write(const Frame& frame, const std::vector<uint8_t>& blurred) {
  // The camera picture above, the mask below.
  std::shared_ptr<PixelBuffer> stacked = stacked_.take();
  cv::Mat out = view(*stacked);
  view(*frame.picture).copyTo(out.rowRange(0, height_));
  cv::Mat bottom = out.rowRange(height_, 2 * height_);
  cv::cvtColor(cv::Mat(height_, width_, CV_8U, const_cast<uint8_t*>(blurred.data())), bottom, cv::COLOR_GRAY2BGRA);
  // OpenCV gives its output new memory when size or type do not fit. The mask would then lie
  // outside the stacked picture, so its address is compared with the start of the lower half.
  if (bottom.data != stacked->bytes.data() + stacked->bytesPerRow * static_cast<size_t>(height_)) {
    throw RecorderError(RecorderErrorCode::writerFailed, "Cannot prepare the camera background.");
  }
  const Sample sample =
      videoSample(std::move(stacked), MediaTime::fromSeconds(frame.sessionTime, 1'000'000'000), MediaTime{1, fps_});

  // A writer that is busy for a moment is waited for, briefly.
  AssetWriter& platformWriter = writer_->writer();
  const double deadline = hostSeconds() + kWriterWait;
  // Ends early when the writer leaves the writing state. After the wait append() decides: a writer
  // still busy makes it return false, and the frame is left out and not counted.
  while (!platformWriter.readyForMoreMediaData(MediaKind::video) &&
         platformWriter.status() == WriterStatus::writing && hostSeconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (writer_->append(sample, false, frame.sessionTime)) ++frames_;
}

void LiveMatte::stop(const std::string& reason, bool onQueue) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (failed_) return;
    // Set before the line is printed, so of several callers only the first prints and deletes.
    failed_ = true;
  }
  offLine(reason);
  if (onQueue) {
    discardFile();
  } else {
    // Queued behind the frame in progress, so the writer is not cancelled in the middle of an
    // append.
    work_.post([this] { discardFile(); });
  }
}

void LiveMatte::discardFile() {
  writer_->writer().cancelWriting();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void LiveMatte::cancel() { stop("cancelled", false); }

bool LiveMatte::finish(double at, double timeout) {
  const auto waiting = [this] {
    std::lock_guard<std::mutex> guard(lock_);
    // A failed matte counts as having nothing to wait for, so finish() does not sit out its
    // timeout.
    return failed_ ? 0 : waiting_;
  };
  const double start = hostSeconds();
  while (waiting() >= 1 && hostSeconds() < start + timeout) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waiting() >= 1) stop("the last camera frames took too long", false);

  bool usable = false;
  // Runs behind the tasks already queued, a deletion included, so `frames_` can be read here
  // afterwards without the lock.
  work_.sync([&] {
    std::lock_guard<std::mutex> guard(lock_);
    usable = !failed_ && !finished_;
  });
  if (!usable) return false;
  if (frames_ == 0) {
    stop("no camera frames", false);
    // Waits for the deletion that stop() has just queued, so the file is dealt with before false
    // is returned.
    work_.sync([] {});
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set before the writer closes, so offer() turns away frames that come later.
    finished_ = true;
  }
  try {
    writer_->finish(at);
    return true;
  } catch (...) {
    offLine(describe(std::current_exception()));
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    return false;
  }
}

}  // namespace nrv::recorder
