// The picture track's colour conversion of a picture of the track's size
// (BGRX to BT.709 video-range 4:2:0) against libswscale's path for the same
// job (BGR0 in, bilinear, the same colour matrix and ranges), the one the
// writer took before: milliseconds per picture on one thread, the median of
// the runs, and how far the planes of the two lie apart.
//
//   build/bench/recorder_colour_conversion_bench [--runs 30] [WxH ...]
//
// Defaults: 30 runs of 1920x1080 and 3840x2160. The picture is a screen-like
// mix of flat areas, gradients and text-like detail. Run it under taskset to
// keep it off cores others use.
extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recorder/platform/ffmpeg/yuv420.h"

namespace {

using namespace nrv::recorder;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double timed(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return median(ms);
}

void measure(int w, int h, int runs) {
  std::vector<uint32_t> picture(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t p = 0x00F0F0F0;                                                   // a light background
      if (x < w / 3) p = static_cast<uint32_t>(x * 255 / (w / 3)) * 0x010101;    // a grey gradient
      if (y > h / 2 && x > w / 2) p = 0x002060C0 + static_cast<uint32_t>(y % 64);  // a coloured window
      if ((y / 12) % 3 == 0 && (x * 7 + y * 3) % 11 < 3) p = 0x00101010;         // text-like detail
      picture[static_cast<size_t>(y) * w + x] = p | 0xFF000000u;
    }
  }
  const auto* pixels = reinterpret_cast<const uint8_t*>(picture.data());
  const size_t chroma = static_cast<size_t>(w / 2) * (h / 2);
  std::vector<uint8_t> ours(static_cast<size_t>(w) * h + 2 * chroma), theirs(ours.size());
  const Yuv420Planes planes{ours.data(), ours.data() + w * h, ours.data() + w * h + chroma, static_cast<size_t>(w),
                            static_cast<size_t>(w / 2), static_cast<size_t>(w / 2)};
  const double oursMs = timed(runs, [&] { bgrxToYuv420(pixels, static_cast<size_t>(w) * 4, w, h, planes); });

  SwsContext* sws =
      sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) {
    std::fprintf(stderr, "libswscale cannot convert %dx%d\n", w, h);
    std::exit(1);
  }
  sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  const uint8_t* source[1] = {pixels};
  const int sourceStride[1] = {w * 4};
  uint8_t* target[3] = {theirs.data(), theirs.data() + w * h, theirs.data() + w * h + chroma};
  const int targetStride[3] = {w, w / 2, w / 2};
  const double swsMs = timed(runs, [&] { sws_scale(sws, source, sourceStride, 0, h, target, targetStride); });
  sws_freeContext(sws);

  int lumaApart = 0, chromaApart = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    int& worst = i < static_cast<size_t>(w) * h ? lumaApart : chromaApart;
    worst = std::max(worst, std::abs(ours[i] - theirs[i]));
  }
  std::printf("%dx%d: ours %.2f ms, libswscale %.2f ms per picture (%.1fx); planes apart at most: luma %d, chroma %d\n",
              w, h, oursMs, swsMs, swsMs / oursMs, lumaApart, chromaApart);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  std::vector<std::pair<int, int>> sizes;
  for (int i = 1; i < argc; ++i) {
    int w = 0, h = 0;
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::sscanf(argv[i], "%dx%d", &w, &h) == 2 && w >= 2 && h >= 2 && w % 2 == 0 && h % 2 == 0) {
      sizes.emplace_back(w, h);
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [WxH (even sides) ...]\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {{1920, 1080}, {3840, 2160}};
  for (const auto& [w, h] : sizes) measure(w, h, runs);
}
