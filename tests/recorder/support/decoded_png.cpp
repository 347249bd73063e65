/*
 * Decodes in two libpng steps, first the header for the size, then the pixels into a buffer of
 * that size, and returns nothing as soon as a step fails.
 */
#include "tests/recorder/support/decoded_png.h"

#include <png.h>

#include "common/base64.h"

namespace nrv::test {

std::optional<DecodedPNG> decodePNG(const std::string& base64Text) {
  std::optional<std::vector<uint8_t>> png = unbase64(base64Text);
  if (!png) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png->data(), png->size())) return std::nullopt;
  // Must precede PNG_IMAGE_SIZE, which computes four bytes a pixel from it.
  image.format = PNG_FORMAT_BGRA;
  DecodedPNG decoded{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  decoded.bgra.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.bgra.data(), 0, nullptr)) return std::nullopt;
  return decoded;
}

}  // namespace nrv::test
