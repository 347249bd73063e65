// Small POSIX helpers shared by the programs.
#pragma once

#include <cstddef>
#include <string_view>

namespace nrv {

// Writes all of `data` to `fd`, continuing after short writes and EINTR.
// The programs' output lines are small, so a line normally leaves in one
// write(2). Returns false on the first failed write.
bool writeFully(int fd, const void* data, size_t size);
inline bool writeFully(int fd, std::string_view data) { return writeFully(fd, data.data(), data.size()); }

}  // namespace nrv
