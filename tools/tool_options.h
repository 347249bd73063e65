// The developer tools' command lines: pairs of "--key value".
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace nrv::tools {

// Hands every pair to `take` in order; `take` returns false for a key or a
// value it does not accept. Throws std::invalid_argument for an argument that
// is not such a pair or that `take` refuses (or the errors `take` throws).
inline void readKeyValues(int argc, char** argv,
                          const std::function<bool(const std::string& key, const std::string& value)>& take) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) throw std::invalid_argument("expected --key value, got " + arg);
    const std::string key = arg.substr(2), value = argv[++i];
    if (!take(key, value)) throw std::invalid_argument("unknown option or value: " + arg + " " + value);
  }
}

}  // namespace nrv::tools
