// The picture track's colour conversion against the BT.709 video-range
// formulas: each luma sample from its pixel, each chroma sample from the
// mean of its 2 x 2 pixels, the fourth byte of a pixel never read.
#include "recorder/platform/ffmpeg/yuv420.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace nrv::recorder {
namespace {

struct Yuv {
  double y, u, v;
};

// Full-range R, G, B (0..255) to video-range Y, Cb, Cr.
Yuv bt709(double r, double g, double b) {
  const double kr = 0.2126, kb = 0.0722, luma = kr * r + (1 - kr - kb) * g + kb * b;
  return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / (255 * 2 * (1 - kb)),
          128 + 224 * (r - luma) / (255 * 2 * (1 - kr))};
}

struct Converted {
  std::vector<uint8_t> y, u, v;
};

// `width` x `height` BGRX pixels in rows with `padding` spare pixels each.
Converted convert(const std::vector<uint32_t>& pixels, int width, int height, int padding) {
  const int stride = width + padding;
  std::vector<uint32_t> rows(static_cast<size_t>(stride) * height, 0xDEADBEEF);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) rows[static_cast<size_t>(row) * stride + x] = pixels[row * width + x];
  }
  Converted out{std::vector<uint8_t>(static_cast<size_t>(width) * height),
                std::vector<uint8_t>(static_cast<size_t>(width / 2) * (height / 2)),
                std::vector<uint8_t>(static_cast<size_t>(width / 2) * (height / 2))};
  bgrxToYuv420(reinterpret_cast<const uint8_t*>(rows.data()), static_cast<size_t>(stride) * 4, width, height,
               Yuv420Planes{out.y.data(), out.u.data(), out.v.data(), static_cast<size_t>(width),
                            static_cast<size_t>(width / 2), static_cast<size_t>(width / 2)});
  return out;
}

TEST(Yuv420, FlatColoursLandOnTheFormula) {
  const struct {
    uint32_t rgb;
    int y, u, v;  // the formula, rounded
  } cases[] = {
      {0x000000, 16, 128, 128}, {0xFFFFFF, 235, 128, 128}, {0x808080, 126, 128, 128},
      {0xFF0000, 63, 102, 240}, {0x00FF00, 173, 42, 26},   {0x0000FF, 32, 240, 118},
      {0x3060C0, 96, 175, 103},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rgb);
    const Yuv exact = bt709(c.rgb >> 16, (c.rgb >> 8) & 0xFF, c.rgb & 0xFF);
    ASSERT_EQ(c.y, std::lround(exact.y));
    ASSERT_EQ(c.u, std::lround(exact.u));
    ASSERT_EQ(c.v, std::lround(exact.v));
    // 34 wide: past any vector's width, with a tail; a fourth byte that varies.
    std::vector<uint32_t> pixels(34 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = c.rgb | static_cast<uint32_t>(i * 37 % 256) << 24;
    const Converted out = convert(pixels, 34, 4, 3);
    for (uint8_t y : out.y) ASSERT_EQ(y, c.y);
    for (uint8_t u : out.u) ASSERT_EQ(u, c.u);
    for (uint8_t v : out.v) ASSERT_EQ(v, c.v);
  }
}

TEST(Yuv420, EachChromaSampleIsItsFourPixelsMean) {
  const int width = 70, height = 6;
  std::mt19937 random(7);
  std::vector<uint32_t> pixels(width * height);
  for (uint32_t& p : pixels) p = static_cast<uint32_t>(random());
  const Converted out = convert(pixels, width, height, 5);
  const auto channel = [&](int x, int y, int shift) { return (pixels[y * width + x] >> shift) & 0xFF; };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Yuv exact = bt709(channel(x, y, 16), channel(x, y, 8), channel(x, y, 0));
      ASSERT_NEAR(out.y[y * width + x], exact.y, 0.51) << x << "," << y;
    }
  }
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width / 2; ++x) {
      double r = 0, g = 0, b = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          r += channel(2 * x + dx, 2 * y + dy, 16) / 4.0;
          g += channel(2 * x + dx, 2 * y + dy, 8) / 4.0;
          b += channel(2 * x + dx, 2 * y + dy, 0) / 4.0;
        }
      }
      const Yuv exact = bt709(r, g, b);
      ASSERT_NEAR(out.u[y * (width / 2) + x], exact.u, 0.51) << x << "," << y;
      ASSERT_NEAR(out.v[y * (width / 2) + x], exact.v, 0.51) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace nrv::recorder
