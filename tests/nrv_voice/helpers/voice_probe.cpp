// The voice tool's entry point with a command table of its own, so process
// tests can see how errors and arguments travel through it before the real
// commands exist.
#include <stdexcept>

#include "nrv_voice/entry.h"
#include "nrv_voice/events.h"
#include "nrv_voice/voice_error.h"

using namespace nrv::voice;

int main(int argc, char** argv) {
  CommandTable commands = {
      {"voice-error",
       [](const Options& options, const Flags&) {
         requiredPath("output", options);
         throw VoiceError::diskLow();
       }},
      {"foreign-error", [](const Options&, const Flags&) { throw std::runtime_error("a/b went wrong"); }},
      {"echo",
       [](const Options& options, const Flags& flags) {
         nrv::json::Object o;
         for (const auto& [k, v] : options) o[k] = v;
         nrv::json::Array f(flags.begin(), flags.end());
         emitEvent({{"event", "echo"},
                    {"options", o},
                    {"flags", f},
                    {"seconds", intOption("seconds", options, 4)}});
       }},
  };
  return runVoiceTool(argc, argv, commands);
}
