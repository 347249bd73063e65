/*
 * Turns an accepted phone frame into one length-prefixed JPEG on a pipe or socket. offer decides
 * on the caller's thread and posts the rest to the queue, where encodeAndWrite checks, shrinks and
 * compresses the picture and hands the record to writeAll. A frame that cannot be encoded is
 * dropped with the preview still on, while a failed write clears on_. busy_ stays set until the
 * caller runs clearBusy, so done has to lead to that call or no further frame is taken.
 */
#include "recorder/capture/phone_preview.h"

#include <poll.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

namespace nrv::recorder {
namespace {

constexpr int kPollSliceMs = 100;

int destroyCompressor(void* handle) { return handle != nullptr ? tjDestroy(handle) : 0; }

}  // namespace

bool previewChannel(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

PhonePreview::PhonePreview(int fd) : fd_(fd), available_(previewChannel(fd)), compressor_(nullptr, destroyCompressor) {}

PhonePreview::~PhonePreview() {
  // The queue is destroyed next: it runs the frame in hand to its end.
  closing_ = true;
}

void PhonePreview::offer(const Sample& sample, double host, std::function<void()> done) {
  // last_ moves only when a frame is taken, so refused frames don't delay the next one. After a
  // frame at 10.000 s, one at 10.020 is skipped and one at 10.040 is taken, if busy_ was cleared
  // by then.
  if (!on_ || !available_ || busy_ || host - last_ < kInterval || !sample.image) return;
  busy_ = true;
  last_ = host;
  queue_.post([this, picture = sample.image, done = std::move(done)] {
    encodeAndWrite(picture);
    if (done) done();
  });
}

PixelSize PhonePreview::previewSize(int width, int height) {
  if (height <= kMaxHeight) return {width, height};
  // A 1080 x 2340 frame gives a scale of about 0.3077 and becomes 332 x 720.
  const double scale = static_cast<double>(kMaxHeight) / height;
  return {std::max(1, static_cast<int>(std::lround(width * scale))), kMaxHeight};
}

std::vector<uint8_t> PhonePreview::record(const std::vector<uint8_t>& jpeg) {
  const auto n = static_cast<uint32_t>(jpeg.size());
  std::vector<uint8_t> bytes(4 + jpeg.size());
  // Highest byte first: a length of 258 is written as 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  std::copy(jpeg.begin(), jpeg.end(), bytes.begin() + 4);
  return bytes;
}

bool PhonePreview::writeAll(int fd, const std::vector<uint8_t>& bytes, const std::atomic<bool>& closing) {
  size_t done = 0;
  int stalledMs = 0;
  while (done < bytes.size()) {
    // Waiting in poll rather than in write lets a closing preview give up on
    // a reader that has stopped reading. Once the descriptor is writable, a
    // piece of at most PIPE_BUF bytes goes in without blocking.
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, kPollSliceMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) {
      // While closing, ten empty slices in a row add up to kClosingWaitMs. Otherwise the count is
      // held at 0, so a slow reader is waited for without limit.
      stalledMs = closing ? stalledMs + kPollSliceMs : 0;
      if (stalledMs >= kClosingWaitMs) return false;
      continue;
    }
    stalledMs = 0;
    const size_t piece = std::min<size_t>(bytes.size() - done, PIPE_BUF);
    const ssize_t n = ::write(fd, bytes.data() + done, piece);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void PhonePreview::encodeAndWrite(const std::shared_ptr<const PixelBuffer>& picture) {
  if (!wellFormedBGRA(*picture)) return;
  const PixelSize size = previewSize(picture->width, picture->height);
  std::shared_ptr<const PixelBuffer> image = picture;
  if (size.width != picture->width || size.height != picture->height) {
    image = scaledPicture(*picture, size.width, size.height);
    if (!image) return;
  }
  if (!compressor_) compressor_.reset(tjInitCompress());
  if (!compressor_) return;
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  const int failed =
      tjCompress2(compressor_.get(), image->data(), image->width, static_cast<int>(image->bytesPerRow),
                  image->height, TJPF_BGRA, &jpeg, &jpegSize, TJSAMP_420, kQuality, 0);
  std::vector<uint8_t> encoded;
  if (failed == 0 && jpeg != nullptr) encoded.assign(jpeg, jpeg + jpegSize);
  // TurboJPEG allocated this buffer, so it is released here on failure too, after the bytes were
  // copied out.
  tjFree(jpeg);
  if (encoded.empty() || encoded.size() > UINT32_MAX) return;
  if (!writeAll(fd_, record(encoded), closing_)) on_ = false;
}

}  // namespace nrv::recorder
