#include "recorder/platform/ffmpeg/yuv420.h"

namespace nrv::recorder {
namespace {

// BT.709 weights of full-range R, G and B in 16-bit fixed point, scaled to
// the 219 codes of video-range luma and the 224 of chroma.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr double kLumaScale = 219.0 / 255, kChromaScale = 224.0 / 255;
constexpr double kCbScale = kChromaScale / (2 * (1 - kKb)), kCrScale = kChromaScale / (2 * (1 - kKr));

constexpr int32_t fixed(double v) { return static_cast<int32_t>(v * 65536 + (v < 0 ? -0.5 : 0.5)); }

constexpr int32_t kYR = fixed(kLumaScale * kKr), kYG = fixed(kLumaScale * kKg), kYB = fixed(kLumaScale * kKb);
// Each chroma row's weights add up to exactly zero, so greys land on 128.
constexpr int32_t kUR = fixed(-kCbScale * kKr), kUG = fixed(-kCbScale * kKg), kUB = -(kUR + kUG);
constexpr int32_t kVG = fixed(-kCrScale * kKg), kVB = fixed(-kCrScale * kKb), kVR = -(kVG + kVB);
// Offsets with the rounding half: luma from one pixel (>> 16), chroma from
// the sum of four (>> 18). Every result stays within 16..240, so nothing
// needs clamping.
constexpr int32_t kYOffset = (16 << 16) + (1 << 15);
constexpr int32_t kCOffset = (128 << 18) + (1 << 17);

inline uint8_t luma(uint32_t p) {
  const int32_t b = static_cast<int32_t>(p & 0xFF), g = static_cast<int32_t>((p >> 8) & 0xFF),
                r = static_cast<int32_t>((p >> 16) & 0xFF);
  return static_cast<uint8_t>((kYR * r + kYG * g + kYB * b + kYOffset) >> 16);
}

// Two picture rows into two luma rows and one row of each chroma plane. The
// loops are plain so that the compiler vectorises them for each kind of
// processor; the one this machine has is chosen at load time.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), optimize("vect-cost-model=dynamic"))) void rowPair(
    const uint32_t* __restrict top, const uint32_t* __restrict bottom, int width, uint8_t* __restrict yTop,
    uint8_t* __restrict yBottom, uint8_t* __restrict u, uint8_t* __restrict v) {
  for (int i = 0; i < width; ++i) yTop[i] = luma(top[i]);
  for (int i = 0; i < width; ++i) yBottom[i] = luma(bottom[i]);
  for (int i = 0; i < width / 2; ++i) {
    const uint32_t a = top[2 * i], b = top[2 * i + 1], c = bottom[2 * i], d = bottom[2 * i + 1];
    // Blue and red summed side by side in one word (each sum stays below
    // 1021), green apart.
    const uint32_t redBlue = (a & 0xFF00FF) + (b & 0xFF00FF) + (c & 0xFF00FF) + (d & 0xFF00FF);
    const auto g = static_cast<int32_t>(((a >> 8) & 0xFF) + ((b >> 8) & 0xFF) + ((c >> 8) & 0xFF) + ((d >> 8) & 0xFF));
    const auto bs = static_cast<int32_t>(redBlue & 0xFFFF), rs = static_cast<int32_t>(redBlue >> 16);
    u[i] = static_cast<uint8_t>((kUR * rs + kUG * g + kUB * bs + kCOffset) >> 18);
    v[i] = static_cast<uint8_t>((kVR * rs + kVG * g + kVB * bs + kCOffset) >> 18);
  }
}

}  // namespace

void bgrxToYuv420(const uint8_t* pixels, size_t bytesPerRow, int width, int height, const Yuv420Planes& out) {
  for (int row = 0; row + 1 < height; row += 2) {
    const auto* top = reinterpret_cast<const uint32_t*>(pixels + static_cast<size_t>(row) * bytesPerRow);
    const auto* bottom = reinterpret_cast<const uint32_t*>(pixels + static_cast<size_t>(row + 1) * bytesPerRow);
    rowPair(top, bottom, width, out.y + static_cast<size_t>(row) * out.yStride,
            out.y + static_cast<size_t>(row + 1) * out.yStride, out.u + static_cast<size_t>(row / 2) * out.uStride,
            out.v + static_cast<size_t>(row / 2) * out.vStride);
  }
}

}  // namespace nrv::recorder
