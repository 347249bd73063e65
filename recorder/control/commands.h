// The recorder's commands, by their "cmd" word, and the state they share:
// the platform and the current recording, if any.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "recorder/platform/platform.h"

namespace nrv::recorder {

class Recorder;

// A command's "result", or nothing when the command sends no reply.
using CommandResult = std::optional<json::Value>;

class Commands {
 public:
  // `queueLine` hands a line to the command stream: a recording that fails
  // queues {"cmd":"internal-stop","recording":N} through it, N being the
  // number of that recording. An "internal-stop" that names another number
  // than the current recording's does nothing; one without a number stops
  // the current recording.
  Commands(Platform platform, std::function<void(std::string)> queueLine);
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // Runs the command named `cmd` with the whole command map and waits for it.
  // Throws what the command throws; an unknown word throws
  // "invalid-command" "Unknown recorder command.".
  CommandResult run(const std::string& cmd, const nlohmann::json& command);

  // At the end of the command stream, after every queued line was handled:
  // a running recording is stopped and saved, a failure reported as a fatal
  // "error" event.
  void shutdown();

  // Ends the running recording with `error`; from any thread.
  void failRecording(std::exception_ptr error);

 private:
  using Handler = CommandResult (Commands::*)(const nlohmann::json& command);
  static const std::map<std::string, Handler, std::less<>>& table();

  CommandResult permissions(const nlohmann::json& command);
  CommandResult settingsWindow(const nlohmann::json& command);
  CommandResult request(const nlohmann::json& command);
  CommandResult openSettings(const nlohmann::json& command);
  CommandResult sources(const nlohmann::json& command);
  CommandResult holdPhones(const nlohmann::json& command);
  CommandResult start(const nlohmann::json& command);
  CommandResult begin(const nlohmann::json& command);
  CommandResult externalStarted(const nlohmann::json& command);
  CommandResult mute(const nlohmann::json& command);
  CommandResult camera(const nlohmann::json& command);
  CommandResult preview(const nlohmann::json& command);
  CommandResult pause(const nlohmann::json& command);
  CommandResult resume(const nlohmann::json& command);
  CommandResult stop(const nlohmann::json& command);
  CommandResult cancel(const nlohmann::json& command);
  CommandResult internalStop(const nlohmann::json& command);

  // The current recording; throws "No recording is running." without one.
  Recorder& recording();
  // Stops the current recording and drops it, whatever the outcome.
  json::Object stopRecording(bool cancel);

  Platform platform_;
  std::function<void(std::string)> queueLine_;
  // Replaced on the command loop's thread; read by failRecording from any
  // thread, hence the lock.
  std::mutex recordingLock_;
  std::shared_ptr<Recorder> recording_;
  // Every start gets the next number; a failed recording's own stop line
  // names its number, so it cannot stop a later recording.
  uint64_t started_ = 0;
  uint64_t recordingNumber_ = 0;
};

}  // namespace nrv::recorder
