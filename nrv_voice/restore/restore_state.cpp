#include "nrv_voice/restore/restore_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/io.h"
#include "common/json_writer.h"
#include "nrv_voice/events.h"
#include "nrv_voice/restore/restorer.h"
#include "nrv_voice/take.h"

namespace nrv::voice {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// Standard Base64 with its padding: groups of four characters of the
// alphabet, "=" only to pad the last group. Anything else is not a tail.
std::optional<std::vector<uint8_t>> unbase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> value;
  value.fill(-1);
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool lastGroup = i + 4 == text.size();
    const size_t digits = lastGroup ? 4 - padding : 4;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < digits) {
        v = value[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    for (size_t k = 0; k + 1 < digits; ++k) bytes.push_back(static_cast<uint8_t>(group >> (16 - 8 * k)));
  }
  return bytes;
}

// An integer member: absent gives none, a non-integer is an error.
enum class Read { absent, ok, wrong };
Read readInteger(const nlohmann::json& object, const char* key, int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Read::absent;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return Read::ok;
  }
  // Non-negative integers are parsed as unsigned; those above 2^63 - 1 do not fit.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return Read::ok;
  }
  return Read::wrong;
}

// "written" / 48000 as the shortest decimal that reads back the same double,
// whole numbers with ".0".
std::string secondsText(int64_t samples) {
  std::string text = json::formatDouble(static_cast<double>(samples) / kSampleRate);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::string encodeRestoreState(const RestoreState& state) {
  json::Object object{{"version", static_cast<long long>(state.version)},
                      {"scheme", state.scheme},
                      {"written", static_cast<long long>(state.written)},
                      {"tail", base64(state.tail)}};
  if (state.band) object["band"] = static_cast<long long>(*state.band);
  if (state.spanStart) object["spanStart"] = static_cast<long long>(*state.spanStart);
  if (state.nextPiece) object["nextPiece"] = static_cast<long long>(*state.nextPiece);
  // Integers and strings only: serialisation cannot fail.
  return *json::serialize(object);
}

std::optional<RestoreState> decodeRestoreState(std::string_view text) {
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  RestoreState state;
  if (readInteger(object, "version", state.version) != Read::ok) return std::nullopt;
  if (readInteger(object, "written", state.written) != Read::ok) return std::nullopt;
  const auto scheme = object.find("scheme");
  const auto tail = object.find("tail");
  if (scheme == object.end() || !scheme->is_string() || tail == object.end() || !tail->is_string()) {
    return std::nullopt;
  }
  state.scheme = scheme->get<std::string>();
  std::optional<std::vector<uint8_t>> bytes = unbase64(tail->get<std::string>());
  if (!bytes) return std::nullopt;
  state.tail = std::move(*bytes);
  for (auto [key, field] : {std::pair{"band", &state.band}, std::pair{"spanStart", &state.spanStart},
                            std::pair{"nextPiece", &state.nextPiece}}) {
    int64_t value = 0;
    switch (readInteger(object, key, value)) {
      case Read::absent: break;
      case Read::ok: *field = value; break;
      case Read::wrong: return std::nullopt;
    }
  }
  return state;
}

std::filesystem::path stateFileOf(const std::filesystem::path& restored) {
  return std::filesystem::path(restored.native() + ".json");
}

void writeRestoreState(const std::filesystem::path& stateFile, const RestoreState& state) {
  const std::string text = encodeRestoreState(state);
  std::string temporary = stateFile.native() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throwErrno("cannot create " + temporary);
  const bool flushed = writeFully(fd, text) && ::fsync(fd) == 0;
  int error = errno;
  ::close(fd);
  if (flushed && ::rename(temporary.c_str(), stateFile.c_str()) == 0) return;
  if (flushed) error = errno;
  ::unlink(temporary.c_str());
  throw std::system_error(error, std::generic_category(), "cannot write " + stateFile.string());
}

bool resumeRestoredTake(Restorer& restorer, int restoredFd, const std::filesystem::path& stateFile) {
  bool resumed = false;
  std::ifstream in(stateFile, std::ios::binary);
  std::ostringstream text;
  if (in && text << in.rdbuf()) {
    if (const std::optional<RestoreState> state = decodeRestoreState(text.str())) {
      const off_t size = std::max<off_t>(0, ::lseek(restoredFd, 0, SEEK_END));
      if (size / 4 >= state->written && restorer.resume(*state)) {
        resumed = true;
        diagnostic("resumed at " + secondsText(state->written) + " s");
      }
    }
  }
  const off_t keep = static_cast<off_t>(restorer.written()) * 4;
  if (::ftruncate(restoredFd, keep) != 0) throwErrno("cannot cut the restored take");
  if (::lseek(restoredFd, keep, SEEK_SET) < 0) throwErrno("cannot position the restored take");
  return resumed;
}

}  // namespace nrv::voice
