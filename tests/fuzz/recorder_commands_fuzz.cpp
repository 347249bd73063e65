// libFuzzer target for the recorder's command lines: the bytes are standard
// input, one JSON command per line, each handled by the real handleLine and
// Commands on the synthetic platform. Whatever the line, the handler answers
// with a reply holding "id" and "ok" that serialises, with the command's id
// as it was parsed, or with nothing, and never throws. So that
// "start" records only briefly and only here, a start's "folder" (when it is
// text) becomes one of two folders under a scratch folder this target makes,
// a recording still running at the next start or at the end of the input is
// cancelled, and the scratch folders are emptied after every input. Writers
// create their file and drop the media. Built and run by .ci/run with clang;
// run it with -close_fd_mask=3: events go to standard output, notes to standard
// error.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/null_writer.h"
#include "recorder/control/command_loop.h"
#include "recorder/control/commands.h"
#include "recorder/platform/synthetic/synthetic_platform.h"

namespace {

using namespace nrv::recorder;
namespace fs = std::filesystem;

// Lines per input at most: each start runs real capture threads.
constexpr size_t kMaxLines = 16;

fs::path scratch;

void removeScratch() { fs::remove_all(scratch); }

// The line with a start's text folder moved under the scratch folder; any
// other line as it is.
// A start nested deeper than the handler takes is dropped: its folder cannot
// be rewritten without recursing as deep.
std::optional<std::string> confined(const std::string& line, bool& isStart) {
  bool deep = false;
  nlohmann::json command = nlohmann::json::parse(
      line, [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return !(deep |= depth > 600); }, false);
  isStart = command.is_object() && command.value("cmd", nlohmann::json()) == "start";
  if (isStart && deep) return std::nullopt;
  if (!isStart || !command.contains("folder") || !command["folder"].is_string()) return line;
  const std::string folder = command["folder"].get<std::string>();
  command["folder"] = (scratch / (folder.size() % 2 == 0 ? "a" : "b")).string();
  return command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A reply holds "id" and "ok" and serialises; a command's id comes back as
// it was parsed, whatever its size.
void checkReply(const std::optional<nrv::json::Object>& reply, const std::string& line) {
  if (!reply) return;
  if (!reply->contains("id") || !reply->contains("ok")) __builtin_trap();
  const std::optional<std::string> text = nrv::json::serialize(*reply);
  if (!text) __builtin_trap();
  const nlohmann::json answer = nlohmann::json::parse(*text, nullptr, false);
  const nlohmann::json* error = answer.contains("error") ? &answer["error"] : nullptr;
  if (error && (*error)["message"] == "Send a JSON command.") return;
  const nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
  if (answer["id"] != command.value("id", nlohmann::json())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string name = (fs::temp_directory_path() / "nrv-recorder-fuzz-XXXXXX").string();
  if (!::mkdtemp(name.data())) __builtin_trap();
  scratch = name;
  std::atexit(removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* folder : {"a", "b"}) fs::create_directories(scratch / folder);

  SyntheticParts parts;
  std::vector<std::string> queued;
  {
    Commands commands(makeSyntheticPlatform(parts, openNullWriter),
                      [&](std::string line) { queued.push_back(std::move(line)); });
    bool running = false;
    auto handle = [&](const std::string& line) {
      checkReply(handleLine(line, commands), line);
      // A recording that failed asks for its own stop.
      std::vector<std::string> internal;
      internal.swap(queued);
      for (const std::string& stop : internal) checkReply(handleLine(stop, commands), stop);
    };
    auto cancel = [&] {
      if (running) handle(R"({"cmd":"cancel"})");
      running = false;
    };

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t lines = 0;
    for (size_t at = 0; at <= input.size() && lines < kMaxLines; ++lines) {
      const size_t end = std::min(input.find('\n', at), input.size());
      bool isStart = false;
      const std::optional<std::string> line = confined(std::string(input.substr(at, end - at)), isStart);
      at = end + 1;
      if (!line) continue;
      if (isStart) cancel();
      handle(*line);
      // Whether it started or not, the next start or the end cancels.
      running = running || isStart;
    }
    cancel();
    commands.shutdown();
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(scratch)) fs::remove_all(entry.path());
  return 0;
}
