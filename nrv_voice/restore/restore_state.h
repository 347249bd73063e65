// The restorer's state after a chunk, kept beside the restored take as
// "<restored path>.json" so that an interrupted restore continues exactly
// where its last chunk ended: same band, same piece boundaries, same carried
// overlap as an uninterrupted run.
//
// File form: one JSON object {"version": 4, "scheme": "core-175-12",
// "written": N, "band": B, "spanStart": S, "nextPiece": P, "tail": "<Base64>"},
// integers as JSON integers; "band", "spanStart" and "nextPiece" appear only
// when set. Reading takes an absent or null optional key as unset and ignores
// unknown keys; a missing required key, a value of the wrong type or a tail
// that is not standard Base64 makes the whole file unreadable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::voice {

class Restorer;

struct RestoreState {
  int64_t version = 4;
  std::string scheme;                 // the piece scheme's text
  int64_t written = 0;                // samples already in the restored file
  std::optional<int64_t> band;        // measured voice band in bins
  std::optional<int64_t> spanStart;   // first sample of the running span
  std::optional<int64_t> nextPiece;   // start of the next piece: a frame or a sample
  std::vector<uint8_t> tail;          // tail sums then tail weights, float32 little-endian

  bool operator==(const RestoreState&) const = default;
};

// Compact JSON text of the state (no line feed).
std::string encodeRestoreState(const RestoreState& state);
// The state, or none when the text is unreadable (see above).
std::optional<RestoreState> decodeRestoreState(std::string_view text);

// Replaces the state file in one step: the JSON goes to a new file in the
// same folder, is flushed to disk and then renamed over `stateFile`, so a
// reader sees the old state or the new one, never a mix. Throws
// std::system_error when a step fails (the new file is removed again).
void writeRestoreState(const std::filesystem::path& stateFile, const RestoreState& state);

// The state file of a restored take: its whole path with ".json" appended.
std::filesystem::path stateFileOf(const std::filesystem::path& restored);

// Picks up an interrupted restore: reads `stateFile`, and when it decodes,
// the restored file (open read-write on `restoredFd`) holds at least
// 4 · written bytes and the restorer accepts the state, writes
// "resumed at <seconds> s" to standard error. In every case the restored
// file is then cut to 4 · the restorer's `written` bytes (0 after a fresh
// start) and the descriptor positioned there. Problems with the state file
// are silent and mean a fresh start; a failed cut or seek throws
// std::system_error. Returns whether the restorer resumed.
bool resumeRestoredTake(Restorer& restorer, int restoredFd, const std::filesystem::path& stateFile);

}  // namespace nrv::voice
