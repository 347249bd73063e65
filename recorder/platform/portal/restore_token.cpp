/*
 * Keeps one token as a line of text in a file and checks the form of tokens. Nothing but the path
 * is held in memory, so a save by one copy of the store is seen by the next load of another. An
 * empty path means there is no place to keep a token: loading finds nothing, saving fails and
 * clearing does nothing. Loading does not check the form, so callers pass the result to
 * isRestoreToken().
 */
#include "recorder/platform/portal/restore_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>

namespace nrv::recorder::portal {
namespace {

// Tokens are short UUID-like texts; anything longer is not one.
constexpr size_t kMaxTokenBytes = 4096;

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool isRestoreToken(const std::string& token) {
  if (token.size() != 36) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    // The groups have 8, 4, 4, 4 and 12 digits: 32 digits and 4 dashes make 36, and the dashes
    // fall at 8, 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? token[i] != '-' : !std::isxdigit(static_cast<unsigned char>(token[i]))) return false;
  }
  return true;
}

std::filesystem::path stateHome() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return state;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local" / "state";
  return {};
}

// Without the check for an empty folder the path would be relative, and the token would land in
// the working directory.
RestoreTokenStore::RestoreTokenStore()
    : file_(stateHome().empty() ? std::filesystem::path() : stateHome() / "nrv-recorder" / "screencast-token") {}

RestoreTokenStore::RestoreTokenStore(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<std::string> RestoreTokenStore::load() const {
  if (file_.empty()) return std::nullopt;
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // One byte above the limit: a file that fills all 4097 bytes is refused below instead of being
  // cut short.
  std::string token(kMaxTokenBytes + 1, '\0');
  size_t got = 0;
  ssize_t n;
  while (got < token.size() && (n = ::read(fd, token.data() + got, token.size() - got)) > 0) got += n;
  ::close(fd);
  if (got == 0 || got > kMaxTokenBytes) return std::nullopt;
  token.resize(got);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return std::nullopt;
  return token;
}

bool RestoreTokenStore::save(const std::string& token) const {
  if (file_.empty() || token.empty() || token.size() > kMaxTokenBytes) return false;
  std::error_code error;
  const std::filesystem::path folder = file_.parent_path();
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  // The token is a grant to record the user's screen: only the user reads it.
  ::chmod(folder.c_str(), 0700);
  std::random_device random;
  const std::filesystem::path temporary =
      file_.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(random());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Synced before the rename, so that a crash cannot leave the final name on a file whose bytes
  // never reached the disk.
  const bool written = writeAll(fd, token + "\n") && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void RestoreTokenStore::clear() const {
  if (!file_.empty()) ::unlink(file_.c_str());
}

}  // namespace nrv::recorder::portal
