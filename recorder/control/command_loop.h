// The recorder process: one JSON command per line on standard input, one
// JSON line per reply or event on standard output.
//
// Every line of standard output passes through emit(): serialised with sorted
// keys, compact, one line feed, and handed to one writer thread that writes
// the lines whole and in order, one write each under outputLock(). So lines
// from the command loop and from a recording's queues never interleave, and a
// parent that stops reading never blocks capture.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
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

// How a line may be treated when the reader falls behind.
enum class OutputPriority {
  normal,   // always written
  droppable,  // a "level" event: dropped while lines are waiting
};

// Queues `line` for standard output as one line; never waits for the reader.
// A map that cannot be serialised is dropped without notice. Callable from
// any thread.
void emit(const json::Object& line, OutputPriority priority = OutputPriority::normal);

// Lines queued but not written yet, in bytes, past which the reader counts as
// gone: `overflow` is called (from the emitting thread) so the running
// recording can end before memory grows without limit. Lines are still
// queued after that. It is called once per stall: again only after the
// backlog has come down to half the limit.
inline constexpr size_t kOutputBacklogLimit = 8 << 20;
// Droppable lines are dropped once this many lines wait.
inline constexpr size_t kOutputDropDroppableAt = 8;
void setOutputOverflowHandler(std::function<void()> overflow);

// Waits until every queued line is written, at most `timeout` seconds; false
// when lines are still waiting.
bool flushOutput(double timeout);

// The boolean under `key`: true or false only (1 is not a boolean). Anything
// else, or nothing, throws "invalid-command" "Send a boolean for <key>.".
bool requiredBool(const nlohmann::json& command, std::string_view key);

// Arguments read with a default: a key of another type counts as missing
// (a number is not a boolean here either).
std::string textArgument(const nlohmann::json& command, std::string_view key, std::string fallback);
bool boolArgument(const nlohmann::json& command, std::string_view key, bool fallback);

// A parsed command value in the form output lines are made of.
json::Value jsonValue(const nlohmann::json& value);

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
