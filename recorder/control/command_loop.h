// The recorder process: one JSON command per line on standard input, one
// JSON line per reply or event on standard output.
//
// Every line of standard output passes through emit(): serialised with sorted
// keys, compact, one line feed, one write under outputLock(), so lines from
// the command loop and from a recording's queues never interleave.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "recorder/control/commands.h"

namespace nrv::recorder {

// Sent in the "ready" event and written into the manifest.
inline constexpr char helperVersion[] = "1.0.0";

// Held while a line is written to standard output.
std::mutex& outputLock();

// Writes `line` to standard output as one line. A map that cannot be
// serialised is dropped without notice. Callable from any thread.
void emit(const json::Object& line);

// The boolean under `key`: true or false only (1 is not a boolean). Anything
// else, or nothing, throws "invalid-command" "Send a boolean for <key>.".
bool requiredBool(const nlohmann::json& command, std::string_view key);

// Arguments read with a default: a key of another type counts as missing
// (a number is not a boolean here either).
std::string textArgument(const nlohmann::json& command, std::string_view key, std::string fallback);
bool boolArgument(const nlohmann::json& command, std::string_view key, bool fallback);

// Lines waiting for the command loop, first in first out, with an end.
// Producers are the standard-input reader and a recording's fatal-failure
// hook; the command loop is the one consumer.
class CommandStream {
 public:
  // Queues `line`; a line offered after the end is dropped.
  void offer(std::string line);
  // Lines already queued are still taken; then next() reports the end.
  void end();
  // Waits for the next line; nothing once the stream has ended and is drained.
  std::optional<std::string> next();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// Handles one command line and returns the reply line, or nothing when the
// command sends no reply. Never throws: every failure becomes a failure reply
// through mappedError. A line that is not a JSON object with a text "cmd"
// gets "invalid-command" "Send a JSON command." with the id null.
std::optional<json::Object> handleLine(std::string_view line, Commands& commands);

// The whole process: signals, the input reader, the "ready" event, the
// command loop, shutdown at the end of input or on SIGTERM or SIGINT.
// Returns the exit status, which is always 0. Call once per process, on the
// main thread.
int runRecorder(Platform platform);

}  // namespace nrv::recorder
