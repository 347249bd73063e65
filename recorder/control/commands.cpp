#include "recorder/control/commands.h"

#include "recorder/capture/recorder_error.h"

namespace nrv::recorder {

const std::map<std::string, Commands::Handler, std::less<>>& Commands::table() {
  static const std::map<std::string, Handler, std::less<>> commands = {};
  return commands;
}

CommandResult Commands::run(const std::string& cmd, const nlohmann::json& command) {
  auto it = table().find(cmd);
  if (it == table().end()) throw RecorderError(codes::kInvalidCommand, "Unknown recorder command.");
  return (this->*(it->second))(command);
}

void Commands::shutdown() {}

}  // namespace nrv::recorder
