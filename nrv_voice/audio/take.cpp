/*
 * Reads ranges of float samples from memory or from a raw file. Both reads start with a zeroed
 * buffer of the requested length and copy in only the overlap with the available samples, so
 * positions before zero or past the end come back as silence. The file's length is the one seen by
 * the last refresh, so later growth stays invisible until refresh runs again.
 */
#include "nrv_voice/audio/take.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>

#include "nrv_voice/voice_error.h"

namespace nrv::voice {

namespace {

// start + count without overflow (both can come from a caller's arithmetic).
int64_t saturatingEnd(int64_t start, int64_t count) {
  int64_t end;
  if (__builtin_add_overflow(start, count, &end)) return std::numeric_limits<int64_t>::max();
  return end;
}

}  // namespace

std::vector<float> MemoryTake::read(int64_t start, int64_t count) const {
  assert(count >= 0);
  std::vector<float> out(static_cast<size_t>(std::max<int64_t>(count, 0)), 0.0f);
  // With start -2, count 5 and 10 samples available, lo is 0 and hi is 3, so three samples land at
  // out[2] to out[4].
  int64_t lo = std::max<int64_t>(start, 0);
  int64_t hi = std::min<int64_t>(saturatingEnd(start, count), available());
  if (lo < hi) std::copy(samples.begin() + lo, samples.begin() + hi, out.begin() + (lo - start));
  return out;
}

FileTake::FileTake(const std::filesystem::path& path) {
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor_ < 0) throw VoiceError::audioUnreadable();
  refresh();
}

FileTake::~FileTake() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool FileTake::refresh() {
  struct stat st;
  if (::fstat(descriptor_, &st) != 0) return false;
  // Division drops an incomplete last sample: 10 bytes count as 2 samples.
  available_ = static_cast<int64_t>(st.st_size) / 4;
  return true;
}

std::vector<float> FileTake::read(int64_t start, int64_t count) const {
  if (count <= 0) return {};
  std::vector<float> out(static_cast<size_t>(count), 0.0f);
  int64_t lo = std::max<int64_t>(start, 0);
  int64_t hi = std::min<int64_t>(saturatingEnd(start, count), available_);
  if (lo >= hi) return out;
  char* dest = reinterpret_cast<char*>(out.data() + (lo - start));
  const int64_t total = (hi - lo) * 4;
  int64_t done = 0;
  while (done < total) {
    ssize_t n = ::pread(descriptor_, dest + done, static_cast<size_t>(total - done), lo * 4 + done);
    if (n < 0 && errno == EINTR) continue;
    // End of file here means the file shrank since the last refresh.
    if (n <= 0) break;
    done += n;
  }
  // A sample cut in half by a failed read is not a sample: zero its bytes.
  if (done < total) std::memset(dest + (done / 4) * 4, 0, static_cast<size_t>(total - (done / 4) * 4));
  return out;
}

}  // namespace nrv::voice
