/*
 * Keeps one directory open and does lookups, deletions and file replacement relative to that
 * descriptor instead of the folder's path. The constructor opens it, a move hands it over and the
 * destructor closes it, so one object owns it at a time. A path from pathOf names the descriptor's
 * number, so it works only in this process and while the owner lives.
 */
#include "recorder/control/recording_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/io.h"
#include "recorder/platform/platform_error.h"

namespace nrv::recorder {

RecordingFolder::RecordingFolder(const std::filesystem::path& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw PlatformError::posix(errno);
}

RecordingFolder::~RecordingFolder() {
  if (fd_ >= 0) ::close(fd_);
}

RecordingFolder::RecordingFolder(RecordingFolder&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  // The destructor skips a negative descriptor, so the moved-from object does not close the one
  // handed over.
  other.fd_ = -1;
}

std::filesystem::path RecordingFolder::pathOf(std::string_view name) const {
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd_) / std::string(name);
}

bool RecordingFolder::exists(std::string_view name) const {
  struct stat info {};
  // A symbolic link is not followed, so it counts as present even when its target is missing.
  return ::fstatat(fd_, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

void RecordingFolder::remove(std::string_view name) const {
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0 && errno != ENOENT) throw PlatformError::posix(errno);
}

void RecordingFolder::writeAtomically(std::string_view name, std::string_view bytes) const {
  const std::string temporary = "." + std::string(name) + "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw PlatformError::posix(errno);
  int err = 0;
  if (!writeFully(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) err = errno;
  // The first error is kept, because later calls can overwrite errno.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(fd_, temporary.c_str(), fd_, std::string(name).c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(fd_, temporary.c_str(), 0);
    throw PlatformError::posix(err);
  }
  ::fsync(fd_);
}

}  // namespace nrv::recorder
