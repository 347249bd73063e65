/*
 * Turns a command word into a call on a member function and keeps the current recording between
 * calls. run() finds the handler in table(); a handler either works on the platform or reaches the
 * recording through recording(), which throws when there is none. start() fills the shared
 * pointer, and stopRecording() empties it for stop, cancel, internal-stop and shutdown(). These
 * run on the command loop's thread and read the pointer without the lock; they lock to change it,
 * because failRecording() reads it from other threads.
 */
#include "recorder/control/commands.h"

#include "recorder/capture/recorder_error.h"
#include "recorder/control/command_loop.h"
#include "recorder/control/discovery.h"
#include "recorder/control/permissions.h"
#include "recorder/control/recorder.h"

namespace nrv::recorder {

Commands::Commands(Platform platform, std::function<void(std::string)> queueLine)
    : platform_(std::move(platform)), queueLine_(std::move(queueLine)) {}

Commands::~Commands() = default;

const std::map<std::string, Commands::Handler, std::less<>>& Commands::table() {
  static const std::map<std::string, Handler, std::less<>> commands = {
      {"permissions", &Commands::permissions},
      {"settingsWindow", &Commands::settingsWindow},
      {"request", &Commands::request},
      {"openSettings", &Commands::openSettings},
      {"sources", &Commands::sources},
      {"holdPhones", &Commands::holdPhones},
      {"start", &Commands::start},
      {"begin", &Commands::begin},
      {"externalStarted", &Commands::externalStarted},
      {"mute", &Commands::mute},
      {"camera", &Commands::camera},
      {"preview", &Commands::preview},
      {"pause", &Commands::pause},
      {"resume", &Commands::resume},
      {"stop", &Commands::stop},
      {"cancel", &Commands::cancel},
      {"internal-stop", &Commands::internalStop},
  };
  return commands;
}

CommandResult Commands::run(const std::string& cmd, const nlohmann::json& command) {
  auto it = table().find(cmd);
  if (it == table().end()) throw RecorderError(RecorderErrorCode::invalidCommand, "Unknown recorder command.");
  // What the handler throws passes straight through; handleLine() turns it into the failure reply.
  return (this->*(it->second))(command);
}

Recorder& Commands::recording() {
  if (!recording_) throw RecorderError(RecorderErrorCode::invalidState, "No recording is running.");
  return *recording_;
}

json::Object Commands::stopRecording(bool cancel) {
  // Callers check that a recording exists first. This copy keeps the recorder alive once the
  // member is reset.
  std::shared_ptr<Recorder> recorder = recording_;
  {
    // Dropped whatever stop gives.
    std::lock_guard lock(recordingLock_);
    recording_.reset();
  }
  // Runs outside the lock, so failRecording() need not wait for a long stop. If this throws, the
  // pointer is already empty and a new start is accepted.
  return recorder->stop(cancel);
}

void Commands::failRecording(std::exception_ptr error) {
  std::shared_ptr<Recorder> recorder;
  {
    std::lock_guard lock(recordingLock_);
    // The copy keeps the recorder alive even if the command loop drops it before the call below.
    recorder = recording_;
  }
  if (recorder) recorder->failFromAnyThread(error);
}

// The qualified name is needed: inside the class, the plain name finds the member function
// instead.
CommandResult Commands::permissions(const nlohmann::json&) { return nrv::recorder::permissions(*platform_.permissions); }

CommandResult Commands::settingsWindow(const nlohmann::json&) { return nrv::recorder::settingsWindow(*platform_.screen); }

CommandResult Commands::request(const nlohmann::json& command) {
  return requestPermission(*platform_.permissions, textArgument(command, "permission", ""));
}

CommandResult Commands::openSettings(const nlohmann::json& command) {
  return nrv::recorder::openSettings(*platform_.settings, textArgument(command, "permission", ""));
}

CommandResult Commands::sources(const nlohmann::json& command) {
  // A value that is not a boolean, such as 1, counts as false here.
  return nrv::recorder::sources(platform_, boolArgument(command, "thumbnails", false));
}

CommandResult Commands::holdPhones(const nlohmann::json&) { return nrv::recorder::holdPhones(*platform_.devices); }

CommandResult Commands::start(const nlohmann::json& command) {
  if (recording_) throw RecorderError(RecorderErrorCode::invalidState, "A recording is already running.");
  std::shared_ptr<Recorder> recorder = Recorder::create(platform_);
  // Taken before the start can fail, so numbers may skip: if start 1 throws, the next recording is
  // 2.
  const uint64_t number = ++started_;
  // Only queues a line, so the stop itself runs later on the command loop, after this command has
  // returned and the number is stored.
  recorder->setOnFatal([queue = queueLine_, number] {
    queue(R"({"cmd":"internal-stop","recording":)" + std::to_string(number) + "}");
  });
  // If this throws, the recorder is never stored and no recording counts as running.
  json::Object result = recorder->start(command);
  std::lock_guard lock(recordingLock_);
  recording_ = std::move(recorder);
  recordingNumber_ = number;
  return result;
}

CommandResult Commands::begin(const nlohmann::json&) { return recording().begin(); }

CommandResult Commands::externalStarted(const nlohmann::json& command) {
  return recording().externalStarted(command);
}

CommandResult Commands::mute(const nlohmann::json& command) {
  // Read before recording(), so a bad argument is reported as such even when nothing is running.
  const bool on = requiredBool(command, "mic");
  return recording().mute(on);
}

CommandResult Commands::camera(const nlohmann::json& command) {
  const bool on = requiredBool(command, "on");
  return recording().camera(on);
}

CommandResult Commands::preview(const nlohmann::json& command) {
  const bool on = requiredBool(command, "on");
  return recording().showPreview(on);
}

CommandResult Commands::pause(const nlohmann::json&) { return recording().pause(); }
CommandResult Commands::resume(const nlohmann::json&) { return recording().resume(); }

CommandResult Commands::stop(const nlohmann::json&) {
  // Called only for its exception when nothing is running.
  recording();
  return stopRecording(/*cancel=*/false);
}

CommandResult Commands::cancel(const nlohmann::json&) {
  recording();
  return stopRecording(/*cancel=*/true);
}

CommandResult Commands::internalStop(const nlohmann::json& command) {
  if (!recording_) return std::nullopt;
  // The recording that asked for it was stopped already.
  if (auto it = command.find("recording"); it != command.end() && *it != nlohmann::json(recordingNumber_)) {
    return std::nullopt;
  }
  // Success sends no reply, but an exception still becomes a failure reply.
  stopRecording(/*cancel=*/false);
  return std::nullopt;
}

void Commands::shutdown() {
  if (!recording_) return;
  try {
    stopRecording(/*cancel=*/false);
  } catch (...) {
    // No command is waiting for a reply here, so the failure goes out as an event.
    const RecorderError error = mappedError(std::current_exception());
    emit({{"event", "error"},
          {"code", std::string(codeText(error.code()))},
          {"message", error.message()},
          {"fatal", true}});
  }
}

}  // namespace nrv::recorder
