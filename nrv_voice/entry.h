// The voice tool's entry point: command dispatch, the "error" event and the
// exit statuses.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "nrv_voice/options.h"

namespace nrv::voice {

using Command = std::function<void(const Options&, const Flags&)>;
using CommandTable = std::map<std::string, Command>;

// Exit statuses of the process.
inline constexpr int kExitDone = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitParentGone = 3;

inline constexpr const char* kUsageLine = "usage: nrv-voice stream|file|check|bench|classes|memory ...\n";

// The commands this build of the tool answers to.
const CommandTable& voiceCommands();

// Runs one command word from `argv` against `commands` and returns the exit
// status: the usage line and 2 for an unknown word, the "error" event and 1
// when the command raises, 0 when it returns.
int runVoiceTool(int argc, char** argv, const CommandTable& commands);

}  // namespace nrv::voice
