/*
 * Dispatches a command word to its handler and turns the outcome into an exit status.
 * runVoiceTool() looks the word up in the table it is given, with voiceCommands() as the built-in
 * one, and parses the remaining arguments only when the word is known. Whatever the handler raises
 * ends in reportError(), which emits the "error" event.
 */
#include "nrv_voice/entry.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/io.h"
#include "nrv_voice/clear_voice_commands.h"
#include "nrv_voice/events.h"
#include "nrv_voice/lab/check_command.h"
#include "nrv_voice/lab/memory_command.h"
#include "nrv_voice/one_shot_commands.h"
#include "nrv_voice/voice_error.h"

namespace nrv::voice {

const CommandTable& voiceCommands() {
  static const CommandTable table = {
      {"bench", runBench},
      {"file", [](const Options& options, const Flags& flags) { runFile(options, flags); }},
      {"stream", runStream},
      {"classes", [](const Options& options, const Flags& flags) { runClasses(options, flags); }},
      {"pauses", [](const Options& options, const Flags& flags) { runPauses(options, flags); }},
      {"memory", [](const Options& options, const Flags& flags) { runMemory(options, flags); }},
      {"check", [](const Options& options, const Flags& flags) { runCheck(options, flags); }},
  };
  return table;
}

namespace {

// The "error" event of a command that raised, after what it printed itself.
int reportError(VoiceErrorCode code, const std::string& message) {
  // The event goes straight to the descriptor, so text still held in the stdio buffer would
  // otherwise appear after it.
  std::fflush(stdout);
  emitEvent({{"code", std::string(codeText(code))}, {"event", "error"}, {"message", message}});
  return kExitError;
}

}  // namespace

int runVoiceTool(int argc, char** argv, const CommandTable& commands) {
  // classes and pauses print through stdio; events bypass it with write(2).
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  std::string word = argc >= 2 ? argv[1] : "";
  std::vector<std::string> arguments;
  for (int i = 2; i < argc; ++i) arguments.emplace_back(argv[i]);

  auto command = commands.find(word);
  if (command == commands.end()) {
    writeFully(STDERR_FILENO, kUsageLine);
    return kExitUsage;
  }

  ParsedArguments parsed = parseOptions(arguments);
  try {
    command->second(parsed.options, parsed.flags);
  } catch (const VoiceError& error) {
    // This handler stands first because it keeps the error's own code; the two after it report
    // everything as failed.
    return reportError(error.code(), error.message());
  } catch (const std::exception& error) {
    return reportError(VoiceErrorCode::failed, error.what());
  } catch (...) {
    return reportError(VoiceErrorCode::failed, "An unknown error occurred.");
  }
  // Line buffering can still hold a last line that has no line feed.
  std::fflush(stdout);
  return kExitDone;
}

}  // namespace nrv::voice
