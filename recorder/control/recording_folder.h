// The recording folder, held open by a descriptor from the moment start
// accepted it: every file of the recording is made and removed through that
// descriptor, so moving or replacing the folder's path during the recording
// cannot send a file, or a deletion, anywhere else.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nrv::recorder {

class RecordingFolder {
 public:
  // Opens the folder at `path` (a folder; it must exist). Throws
  // PlatformError.
  explicit RecordingFolder(const std::filesystem::path& path);
  ~RecordingFolder();
  RecordingFolder(RecordingFolder&& other) noexcept;
  RecordingFolder& operator=(RecordingFolder&&) = delete;
  RecordingFolder(const RecordingFolder&) = delete;
  RecordingFolder& operator=(const RecordingFolder&) = delete;

  // The folder as the user named it, for messages.
  const std::filesystem::path& path() const { return path_; }

  // A path that reaches the folder through the descriptor, for components
  // that open their file by path (they create it with O_EXCL | O_NOFOLLOW).
  std::filesystem::path pathOf(std::string_view name) const;

  // Whether an entry of that name is there.
  bool exists(std::string_view name) const;
  // Removes the entry; a name already gone is no error. Throws PlatformError.
  void remove(std::string_view name) const;
  // Writes `bytes` to `name` so that the name never holds half a file: a
  // temporary file in the folder, synced, renamed into place. Throws
  // PlatformError.
  void writeAtomically(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace nrv::recorder
