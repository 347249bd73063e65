// The voice tool's command line: options ("--key value") and flags ("--flag").
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nrv::voice {

using Options = std::map<std::string, std::string>;
using Flags = std::set<std::string>;

struct ParsedArguments {
  Options options;
  Flags flags;
};

// Walks the arguments after the command word. "--key value" sets an option
// (the last occurrence wins) unless the value itself starts with "--"; any
// other argument loses its first two characters and joins the flags.
ParsedArguments parseOptions(const std::vector<std::string>& arguments);

// The option's value as an absolute path: a leading "~" is expanded and a
// relative path is taken from the current directory. Throws VoiceError
// "invalid-command" ("Missing --key.") when the key is absent.
std::filesystem::path requiredPath(const std::string& key, const Options& options);
std::optional<std::filesystem::path> optionalPath(const std::string& key, const Options& options);

// The value as a 64-bit decimal integer ([+-]digits and nothing else);
// `fallback` when absent, empty, malformed or out of range.
int64_t intOption(const std::string& key, const Options& options, int64_t fallback);

}  // namespace nrv::voice
