// The voice tool with "classes" and "pauses" bound to a speech model file that
// does not exist, so process tests can see how a classifier that cannot start
// reaches each command's output.
#include "nrv_voice/entry.h"
#include "nrv_voice/one_shot_commands.h"

using namespace nrv::voice;

int main(int argc, char** argv) {
  const std::filesystem::path missing = "/nonexistent/speech-model.safetensors";
  CommandTable commands = {
      {"classes", [&](const Options& options, const Flags& flags) { runClasses(options, flags, missing); }},
      {"pauses", [&](const Options& options, const Flags& flags) { runPauses(options, flags, missing); }},
  };
  return runVoiceTool(argc, argv, commands);
}
