// The recorder's commands, by their "cmd" word, and the state they share.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "recorder/platform/platform.h"

namespace nrv::recorder {

// A command's "result", or nothing when the command sends no reply.
using CommandResult = std::optional<json::Value>;

class Commands {
 public:
  explicit Commands(Platform platform) : platform_(std::move(platform)) {}
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // Runs the command named `cmd` with the whole command map and waits for it.
  // Throws what the command throws; an unknown word throws
  // "invalid-command" "Unknown recorder command.".
  CommandResult run(const std::string& cmd, const nlohmann::json& command);

  // At the end of the command stream, after every queued line was handled.
  void shutdown();

 private:
  // One member function per command; the table in commands.cpp names them.
  using Handler = CommandResult (Commands::*)(const nlohmann::json& command);
  static const std::map<std::string, Handler, std::less<>>& table();

  Platform platform_;
};

}  // namespace nrv::recorder
