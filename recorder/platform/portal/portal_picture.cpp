#include "recorder/platform/portal/portal_picture.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "recorder/platform/platform_error.h"

namespace nrv::recorder::portal {

PixelRect areaInPicture(const Rect& area, double logicalWidth, double logicalHeight, const PixelRect& picture) {
  const double sx = picture.width / std::max(logicalWidth, 1.0);
  const double sy = picture.height / std::max(logicalHeight, 1.0);
  // A hair of tolerance, so an area that is whole pixels after scaling is
  // not widened by the rounding of the product.
  const int x0 = std::clamp(static_cast<int>(std::floor(area.x * sx + 1e-6)), 0, picture.width);
  const int y0 = std::clamp(static_cast<int>(std::floor(area.y * sy + 1e-6)), 0, picture.height);
  const int x1 = std::clamp(static_cast<int>(std::ceil((area.x + area.width) * sx - 1e-6)), x0, picture.width);
  const int y1 = std::clamp(static_cast<int>(std::ceil((area.y + area.height) * sy - 1e-6)), y0, picture.height);
  return {picture.x + x0, picture.y + y0, x1 - x0, y1 - y0};
}

PictureCutter::~PictureCutter() { sws_freeContext(sws_); }

void PictureCutter::draw(const uint8_t* pixels, size_t stride, ShmLayout layout, const PixelRect& area,
                         PixelBuffer& out) {
  if (area.width < 1 || area.height < 1) {
    throw PlatformError(PlatformErrorKind::screenStreamFailed, "The recorded area is empty.");
  }
  const uint8_t* first = pixels + static_cast<size_t>(area.y) * stride + static_cast<size_t>(area.x) * 4;
  const bool blue = layout == ShmLayout::bgrx || layout == ShmLayout::bgra;
  if (blue && area.width == out.width && area.height == out.height) {
    // The common case, a monitor recorded at its own size: a copy that
    // makes the padding byte opaque.
    for (int row = 0; row < area.height; ++row) {
      const auto* src = reinterpret_cast<const uint32_t*>(first + row * stride);
      auto* dst = reinterpret_cast<uint32_t*>(out.bytes.data() + row * out.bytesPerRow);
      for (int i = 0; i < area.width; ++i) dst[i] = src[i] | 0xFF000000u;
    }
    return;
  }
  // The alpha of a screen is meaningless: every layout is read as padding,
  // so the result is opaque.
  const AVPixelFormat source = blue ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB0;
  sws_ = sws_getCachedContext(sws_, area.width, area.height, source, out.width, out.height, AV_PIX_FMT_BGRA,
                              SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws_ == nullptr) {
    throw PlatformError(PlatformErrorKind::screenStreamFailed,
                        "The screen picture cannot be scaled.");
  }
  const uint8_t* src[1] = {first};
  const int srcStrides[1] = {static_cast<int>(stride)};
  uint8_t* dst[1] = {out.bytes.data()};
  const int dstStrides[1] = {static_cast<int>(out.bytesPerRow)};
  sws_scale(sws_, src, srcStrides, 0, area.height, dst, dstStrides);
}

}  // namespace nrv::recorder::portal
