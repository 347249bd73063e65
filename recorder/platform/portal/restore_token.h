// The portal's restore token: what lets the next screen cast start without
// the desktop's dialog. Every Start hands out a new single-use token, which
// replaces the stored one.
//
// Kept in "$XDG_STATE_HOME/nrv-recorder/screencast-token" (by default
// ~/.local/state): the folder mode 0700, the file 0600, written to a
// temporary file beside it and renamed into place, so a reader sees the old
// token or the new one, never a part.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nrv::recorder::portal {

class RestoreTokenStore {
 public:
  // The file under the user's state folder.
  RestoreTokenStore();
  explicit RestoreTokenStore(std::filesystem::path file);

  // The stored token, or nothing when there is none (or it cannot be read).
  std::optional<std::string> load() const;
  // Replaces the stored token; false when it could not be written (the
  // old one then stays).
  bool save(const std::string& token) const;
  // Forgets the stored token.
  void clear() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// Whether `token` has the form of the portal's tokens (a UUID); the portal
// refuses a request that carries anything else.
bool isRestoreToken(const std::string& token);

// $XDG_STATE_HOME (an absolute path), else $HOME/.local/state; empty when
// neither is known.
std::filesystem::path stateHome();

}  // namespace nrv::recorder::portal
