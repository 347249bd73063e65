/*
 * Carries a restore from one process run to the next. The state is encoded to JSON and swapped in
 * over the old file; a later run decodes it, holds it against the length of the audio file and
 * only then offers it to the restorer. Undecodable text gives none, while a failed state write or
 * cut throws with its errno. Audio takes 4 bytes a sample and has to reach its file before the
 * state that counts it, since a state claiming more samples than the file holds is turned down.
 */
#include "nrv_voice/restore/restore_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/io.h"
#include "common/json_writer.h"
#include "nrv_voice/audio/take.h"
#include "nrv_voice/events.h"
#include "nrv_voice/restore/restorer.h"

namespace nrv::voice {
namespace {

// An integer member: absent gives none, a non-integer is an error.
enum class Read { absent, ok, wrong };
Read readInteger(const nlohmann::json& object, const char* key, int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Read::absent;
  // is_number_integer() is true for unsigned values too, so they are left to the range check
  // below.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return Read::ok;
  }
  // Non-negative integers are parsed as unsigned; those above 2^63 - 1 do not fit.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return Read::ok;
  }
  // Floats end here too, even 4.0, and so does 9223372036854775808, one past the largest int64_t.
  return Read::wrong;
}

// "written" / 48000 as the shortest decimal that reads back the same double,
// whole numbers with ".0".
std::string secondsText(int64_t samples) {
  std::string text = json::formatDouble(static_cast<double>(samples) / kSampleRate);
  // 72000 samples already give 1.5, while 48000 give 1 and need the suffix; an exponent form would
  // be spoiled by it.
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
  // With exceptions off, a syntax error yields a discarded value, which the object test then
  // rejects.
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  RestoreState state;
  // Only the type is checked here; the restorer's resume() compares the number.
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
  // mkstemp() fills in the X's in place, so `temporary` then names the real file for the rename
  // and the unlink.
  std::string temporary = stateFile.native() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throwErrno("cannot create " + temporary);
  // Flushing before the rename keeps a crash from leaving the final name on unwritten content.
  const bool flushed = writeFully(fd, text) && ::fsync(fd) == 0;
  // Kept now because close() may overwrite errno.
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
  // Streaming an empty file inserts nothing and sets failbit, so it means a fresh start just like
  // a missing file.
  if (in && text << in.rdbuf()) {
    if (const std::optional<RestoreState> state = decodeRestoreState(text.str())) {
      const off_t size = std::max<off_t>(0, ::lseek(restoredFd, 0, SEEK_END));
      // The size test comes first because resume() changes the restorer: 48000 written samples
      // need at least 192000 bytes.
      if (size / 4 >= state->written && restorer.resume(*state)) {
        resumed = true;
        diagnostic("resumed at " + secondsText(state->written) + " s");
      }
    }
  }
  const off_t keep = static_cast<off_t>(restorer.written()) * 4;
  if (::ftruncate(restoredFd, keep) != 0) throwErrno("cannot cut the restored take");
  // ftruncate() leaves the offset alone, and the size query may have moved it to the old end,
  // where writing would leave a gap of zeros.
  if (::lseek(restoredFd, keep, SEEK_SET) < 0) throwErrno("cannot position the restored take");
  return resumed;
}

}  // namespace nrv::voice
