// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), for the
// binary data that output lines and state files carry as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nrv {

std::string base64(const std::vector<uint8_t>& bytes);

// Groups of four characters of the alphabet, "=" only to pad the last group;
// anything else is not Base64 and gives nothing.
std::optional<std::vector<uint8_t>> unbase64(const std::string& text);

}  // namespace nrv
