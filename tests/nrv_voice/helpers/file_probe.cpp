// The voice tool's "file" command on volumes that run out of space where a
// test says, so tests can see every disk guard of the command stop it.
//
//   file_probe <marker> file --input ... (the voice tool's arguments)
//
// A file whose path contains <marker> lies on a volume with 1 MiB free; the
// free space of every other file is unknown, which passes. Events, error
// event and exit status are the voice tool's own.
#include <cstdio>
#include <string>
#include <vector>

#include "nrv_voice/clear_voice_commands.h"
#include "nrv_voice/entry.h"

using namespace nrv::voice;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: file_probe <marker> file <options>\n");
    return 2;
  }
  const std::string marker = argv[1];
  const DiskGuard::CapacitySource capacity = [marker](const std::filesystem::path& location) {
    return location.string().find(marker) != std::string::npos ? std::optional<int64_t>(1 << 20) : std::nullopt;
  };
  const CommandTable commands = {
      {"file", [capacity](const Options& options, const Flags& flags) { runFile(options, flags, capacity); }},
  };
  std::vector<char*> arguments = {argv[0]};
  arguments.insert(arguments.end(), argv + 2, argv + argc);
  return runVoiceTool(static_cast<int>(arguments.size()), arguments.data(), commands);
}
