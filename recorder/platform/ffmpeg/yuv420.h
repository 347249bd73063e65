// The colour conversion of the picture track: 8-bit BGR pictures (the fourth
// byte of each pixel is never read, so BGRA and BGRX alike) into BT.709
// video-range 4:2:0 planes, as the H.264 stream is tagged. Each chroma
// sample is the mean of its 2 x 2 pixels.
//
// Made for pictures of the track's own size, the screen's usual case: one
// pass over the grabbed picture where it lies, vectorised for the
// processor at hand. libswscale's general path makes the chroma of such
// pictures a pixel at a time: about 19 ms a 3840 x 2160 picture against
// 3 ms here (bench/recorder_colour_conversion_bench).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nrv::recorder {

struct Yuv420Planes {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;  // Cb
  uint8_t* v = nullptr;  // Cr
  size_t yStride = 0, uStride = 0, vStride = 0;
};

// `width` x `height` pixels, rows `bytesPerRow` apart, into `out`, whose
// planes hold width x height and (width / 2) x (height / 2) samples. Both
// sides even.
void bgrxToYuv420(const uint8_t* pixels, size_t bytesPerRow, int width, int height, const Yuv420Planes& out);

}  // namespace nrv::recorder
