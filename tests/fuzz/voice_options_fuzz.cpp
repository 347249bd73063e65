// libFuzzer target for the voice tool's command line: the bytes are the
// arguments after the command word, each ended by a NUL byte. Whatever they
// are, parseOptions gives options whose values never start with "--",
// intOption reads exactly [+-]digits within 64 bits (checked against
// std::from_chars) and the file options become absolute paths or, when
// absent, "invalid-command". Built and run by .ci/run with clang.
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "nrv_voice/options.h"
#include "nrv_voice/voice_error.h"

namespace {

// What intOption must give: the value when the text is an optional sign and
// one or more digits that fit 64 bits, else the fallback.
int64_t expectedInt(const std::string& text, int64_t fallback) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  const std::string withSign = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(withSign.data(), withSign.data() + withSign.size(), value);
  if (error != std::errc() || end != withSign.data() + withSign.size()) return fallback;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = std::min(bytes.find('\0', at), bytes.size());
    arguments.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }

  const nrv::voice::ParsedArguments parsed = nrv::voice::parseOptions(arguments);
  for (const auto& [key, value] : parsed.options) {
    if (value.starts_with("--")) __builtin_trap();
    for (int64_t fallback : {int64_t{4}, INT64_MIN}) {
      if (nrv::voice::intOption(key, parsed.options, fallback) != expectedInt(value, fallback)) __builtin_trap();
    }
    const std::filesystem::path path = nrv::voice::requiredPath(key, parsed.options);
    if (!path.is_absolute() || nrv::voice::optionalPath(key, parsed.options) != path) __builtin_trap();
  }
  // Flags and keys never seen as options read as absent.
  for (const std::string& flag : parsed.flags) {
    if (parsed.options.contains(flag)) continue;
    if (nrv::voice::intOption(flag, parsed.options, 9) != 9 || nrv::voice::optionalPath(flag, parsed.options)) {
      __builtin_trap();
    }
    try {
      nrv::voice::requiredPath(flag, parsed.options);
      __builtin_trap();
    } catch (const nrv::voice::VoiceError& error) {
      if (error.code() != nrv::voice::VoiceErrorCode::invalidCommand || error.message() != "Missing --" + flag + ".") {
        __builtin_trap();
      }
    }
  }
  return 0;
}
