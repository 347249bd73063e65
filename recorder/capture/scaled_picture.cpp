/*
 * Resizes BGRA pictures with libswscale after checking that the buffer really holds the rows it
 * claims. scaledPicture runs wellFormedBGRA first because libswscale gets bare pointers and
 * strides and cannot check them against the buffer's size.
 */
#include "recorder/capture/scaled_picture.h"

#include <climits>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace nrv::recorder {

bool wellFormedBGRA(const PixelBuffer& picture) {
  if (picture.pixelFormat != PixelBuffer::kBGRA || picture.width <= 0 || picture.height <= 0) return false;
  const size_t row = static_cast<size_t>(picture.width) * 4;
  // The stride is later narrowed to int for the libraries, hence the upper limit.
  if (picture.bytesPerRow < row || picture.bytesPerRow > INT_MAX) return false;
  // The last row needs no padding: 10 x 3 pixels at 64 bytes a row need 64 * 2 + 40 = 168 bytes,
  // not 192.
  return picture.size() >= picture.bytesPerRow * static_cast<size_t>(picture.height - 1) + row;
}

std::shared_ptr<PixelBuffer> scaledPicture(const PixelBuffer& picture, int width, int height) {
  if (!wellFormedBGRA(picture) || width <= 0 || height <= 0) return nullptr;
  // libswscale reports unaligned rows on standard error; the recorder's
  // standard error is for its own diagnostics.
  static std::once_flag quiet;
  // The log level is global to the process, so setting it once is enough.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  SwsContext* context = sws_getContext(picture.width, picture.height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_BGRA,
                                       SWS_AREA, nullptr, nullptr, nullptr);
  if (context == nullptr) return nullptr;
  std::shared_ptr<PixelBuffer> scaled = PixelBuffer::make(width, height);
  const uint8_t* source[4] = {picture.data(), nullptr, nullptr, nullptr};
  const int sourceStride[4] = {static_cast<int>(picture.bytesPerRow), 0, 0, 0};
  uint8_t* target[4] = {scaled->bytes.data(), nullptr, nullptr, nullptr};
  const int targetStride[4] = {static_cast<int>(scaled->bytesPerRow), 0, 0, 0};
  const int rows = sws_scale(context, source, sourceStride, 0, picture.height, target, targetStride);
  sws_freeContext(context);
  return rows == height ? scaled : nullptr;
}

}  // namespace nrv::recorder
