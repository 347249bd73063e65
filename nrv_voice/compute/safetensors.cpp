// Loading and saving safetensors files.
#include "nrv_voice/compute/safetensors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/io.h"

namespace nrv::voice::compute {

namespace {

// Spells each element type as parseDtype in the layout reader expects it, so a saved array can be
// loaded again; a type added to one needs its entry in the other.
std::string dtypeCode(Dtype dtype) {
  switch (dtype) {
    case Dtype::boolean: return "BOOL";
    case Dtype::uint8: return "U8";
    case Dtype::int8: return "I8";
    case Dtype::uint16: return "U16";
    case Dtype::int16: return "I16";
    case Dtype::uint32: return "U32";
    case Dtype::int32: return "I32";
    case Dtype::uint64: return "U64";
    case Dtype::int64: return "I64";
    case Dtype::float16: return "F16";
    case Dtype::bfloat16: return "BF16";
    case Dtype::float32: return "F32";
  }
  return "F32";
}

class File {
 public:
  // Opening never throws: a failed open leaves fd() negative with errno set, for the caller to
  // check. The mode 0644 matters only with O_CREAT.
  File(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::map<std::string, Array> loadSafetensors(const std::filesystem::path& path) {
  // Built before the open, so no allocation comes between a failing call and the reading of errno.
  const std::string prefix = "cannot load " + path.string() + ": ";
  File file(path, O_RDONLY);
  if (file.fd() < 0) throw std::runtime_error(prefix + std::strerror(errno));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) throw std::runtime_error(prefix + std::strerror(errno));
  // The layout checks rest on st_size, which gives the content length for regular files.
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(prefix + "not a regular file");
  // pread may deliver less than asked, so the loop advances until count is 0: 6 bytes of 10 leave
  // 4 to fetch at offset + 6.
  auto read = [&](uint64_t offset, size_t count, void* into) {
    auto* p = static_cast<char*>(into);
    while (count > 0) {
      const ssize_t n = ::pread(file.fd(), p, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::strerror(errno));
      if (n == 0) throw std::runtime_error("the file ended early (it changed while being read)");
      p += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<size_t>(n);
    }
  };
  try {
    std::map<std::string, Array> arrays;
    // The layout is checked in full before the first array is allocated, and r.size equals the
    // bytes its shape needs, so the read fills the array exactly.
    for (const TensorRecord& r : readSafetensorsLayout(read, static_cast<uint64_t>(info.st_size))) {
      Array a(r.shape, r.dtype);
      if (r.size > 0) read(r.offset, static_cast<size_t>(r.size), a.bytes());
      arrays.insert_or_assign(r.name, std::move(a));
    }
    return arrays;
  } catch (const std::runtime_error& e) {
    // Adds the file name that the reader and the layout checks leave out.
    throw std::runtime_error(prefix + e.what());
  }
}

void saveSafetensors(const std::filesystem::path& path, const std::map<std::string, Array>& arrays) {
  // An explicit object makes an empty map dump as {} and not null, which loading would refuse.
  nlohmann::json header = nlohmann::json::object();
  uint64_t offset = 0;
  for (const auto& [name, a] : arrays) {
    header[name] = {{"dtype", dtypeCode(a.dtype())}, {"shape", a.shape()}, {"data_offsets", {offset, offset + a.nbytes()}}};
    offset += a.nbytes();
  }
  std::string text = header.dump();
  // Padding precedes the length bytes because the stored length includes it. A text of 61 bytes
  // gets 3 spaces; one of 64 gets none, thanks to the outer % 8.
  text.append((8 - text.size() % 8) % 8, ' ');
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(static_cast<uint64_t>(text.size()) >> (8 * i));
  const std::string problem = "cannot save " + path.string() + ": ";
  // Opening truncates an existing file, so it waits until the header has been built without an
  // exception.
  File file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (file.fd() < 0) throw std::runtime_error(problem + std::strerror(errno));
  bool ok = writeFully(file.fd(), length, 8) && writeFully(file.fd(), text);
  // Follows the same map order as the offsets above; after a failed write, ok skips the remaining
  // ones.
  for (const auto& [name, a] : arrays) ok = ok && (a.nbytes() == 0 || writeFully(file.fd(), a.bytes(), a.nbytes()));
  if (!ok) throw std::runtime_error(problem + std::strerror(errno));
}

}  // namespace nrv::voice::compute
