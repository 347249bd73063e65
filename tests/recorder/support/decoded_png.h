// Reading back the PNG thumbnails the recorder sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nrv::test {

struct DecodedPNG {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;  // rows packed
};

// The picture of a PNG given as Base64 text; nothing when either is broken.
std::optional<DecodedPNG> decodePNG(const std::string& base64Text);

}  // namespace nrv::test
