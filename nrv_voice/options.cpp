/*
 * Splits a command's words into a map of options and a set of flags, then reads single options
 * from that map as paths or integers. Parsing keeps values as plain text and rejects nothing.
 * Conversion waits until lookup, where a bad number quietly becomes the caller's fallback and an
 * absent required path throws.
 */
#include "nrv_voice/options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "nrv_voice/voice_error.h"

namespace nrv::voice {

namespace {

bool startsWithTwoHyphens(const std::string& s) { return s.size() >= 2 && s[0] == '-' && s[1] == '-'; }

std::string dropTwo(const std::string& s) { return s.size() <= 2 ? std::string() : s.substr(2); }

// An empty name means the current user: a non-empty HOME wins over the password database. An empty
// result means no home was found.
std::string homeOf(const std::string& user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return {};
  }
  if (const passwd* pw = getpwnam(user.c_str())) return pw->pw_dir;
  return {};
}

std::filesystem::path fileLocation(const std::string& value) {
  std::string expanded = value;
  if (!value.empty() && value[0] == '~') {
    size_t slash = value.find('/');
    // "~ann/a.wav" has its slash at 4, so the user is "ann" and "/a.wav" is kept.
    std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = homeOf(user);
    // An unknown user keeps the text as it is, like the shell does.
    if (!home.empty()) expanded = home + (slash == std::string::npos ? "" : value.substr(slash));
  }
  if (expanded.empty()) return std::filesystem::current_path();
  return std::filesystem::absolute(expanded);
}

}  // namespace

ParsedArguments parseOptions(const std::vector<std::string>& arguments) {
  ParsedArguments parsed;
  size_t i = 0;
  while (i < arguments.size()) {
    const std::string& a = arguments[i];
    // A single hyphen still counts as a value, so "--from -3" stores "-3".
    if (startsWithTwoHyphens(a) && i + 1 < arguments.size() && !startsWithTwoHyphens(arguments[i + 1])) {
      parsed.options[dropTwo(a)] = arguments[i + 1];
      i += 2;
    } else {
      // A stray word of two characters or fewer becomes the empty flag.
      parsed.flags.insert(dropTwo(a));
      i += 1;
    }
  }
  return parsed;
}

std::filesystem::path requiredPath(const std::string& key, const Options& options) {
  auto it = options.find(key);
  if (it == options.end()) throw VoiceError::missingOption(key);
  return fileLocation(it->second);
}

std::optional<std::filesystem::path> optionalPath(const std::string& key, const Options& options) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  return fileLocation(it->second);
}

int64_t intOption(const std::string& key, const Options& options, int64_t fallback) {
  auto it = options.find(key);
  if (it == options.end()) return fallback;
  const std::string& s = it->second;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return fallback;
  // Accumulate towards the negative side so that INT64_MIN stays reachable.
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fallback;
    // "42" runs 0, -4, -42 and is negated at the end.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, s[i] - '0', &value))
      return fallback;
  }
  if (!negative) {
    // Reached by "9223372036854775808", whose positive value does not fit.
    if (value == INT64_MIN) return fallback;
    value = -value;
  }
  return value;
}

}  // namespace nrv::voice
