/*
 * Measures the time and memory of the clean-up chain on takes it makes itself. The signal is
 * generated and written a second at a time, so sample memory stays small however long the
 * recording is; only the classifier rows grow with it. The files are closed before the chain opens
 * them as takes, and the measurements go out as one event before the files are deleted.
 */
#include "nrv_voice/lab/memory_command.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/io.h"
#include "nrv_voice/audio/take.h"
#include "nrv_voice/chain/clear_chain.h"
#include "nrv_voice/events.h"
#include "nrv_voice/voice_error.h"

namespace nrv::voice {

namespace {

constexpr uint64_t kNoiseSeed = 7;

// Reads errno, so it has to follow the failed call directly.
[[noreturn]] void throwSystem(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Owns one descriptor, hence no copies: two owners would close it twice. The destructor closes
// silently when an exception unwinds; close() is the way to learn of a failed close, and nothing
// may be written after it.
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path) : path_(path) {
    descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor_ < 0) throwSystem(path.string());
  }
  ~OutputFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const std::vector<float>& samples) {
    if (!writeFully(descriptor_, samples.data(), samples.size() * sizeof(float))) throwSystem(path_.string());
  }
  void close() {
    const int descriptor = descriptor_;
    // Cleared first, so that the destructor does not close the descriptor again if the next line
    // throws.
    descriptor_ = -1;
    if (::close(descriptor) != 0) throwSystem(path_.string());
  }

 private:
  std::filesystem::path path_;
  int descriptor_ = -1;
};

// The peak covers the whole life of the process, including the writing of the takes, not just the
// chain. 204800 KiB gives 200.
double peakResidentMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1048576.0;  // Linux reports KiB
}

}  // namespace

void syntheticBlock(int64_t start, NormalNoise& noise, std::vector<float>& take, std::vector<float>& restored) {
  restored.resize(take.size());
  for (size_t i = 0; i < take.size(); ++i) {
    const int64_t j = start + static_cast<int64_t>(i);
    const double t = static_cast<double>(j) / kSampleRate;
    const int64_t second = (j / kSampleRate) % 10;
    const double envelope = second <= 5 ? 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t) : 0.0;
    // Both values are drawn in the silent seconds too, so a sample's noise depends only on its
    // position, not on the envelope. There the take is exactly 0 and the restored one keeps its
    // faint noise.
    const double z1 = noise.next();
    const double z2 = noise.next();
    const double value = (0.2 * std::sin(2 * M_PI * 150 * t) + 0.05 * z1) * envelope;
    take[i] = static_cast<float>(value);
    restored[i] = static_cast<float>(value + 0.002 * z2);
  }
}

// The speech value is taken from b0 alone, so a range must not cross from an on second into an off
// one. A full second gets five rows, at 0, 0.24375, 0.4875, 0.73125 and 0.975 s, and the spacing
// starts afresh with the next call.
void syntheticRows(int64_t b0, int64_t b1, std::vector<GateRow>& rows) {
  const double speech = (b0 / kSampleRate) % 10 < 6 ? 0.9 : 0.01;
  const double end = static_cast<double>(b1) / kSampleRate;
  for (double g = static_cast<double>(b0) / kSampleRate; g < end; g += 0.24375)
    rows.push_back({g, 0.975, speech, 0.0});
}

std::vector<GateRow> writeSyntheticTakes(const std::filesystem::path& takePath,
                                         const std::filesystem::path& restoredPath, int64_t total) {
  OutputFile take(takePath), restored(restoredPath);
  NormalNoise noise(kNoiseSeed);
  std::vector<GateRow> rows;
  std::vector<float> a, b;
  for (int64_t p = 0; p < total; p += kSampleRate) {
    const int64_t count = std::min<int64_t>(total - p, kSampleRate);
    a.resize(static_cast<size_t>(count));
    syntheticBlock(p, noise, a, b);
    take.write(a);
    restored.write(b);
    syntheticRows(p, p + count, rows);
  }
  take.close();
  restored.close();
  return rows;
}

int64_t memorySeconds(const Options& options) {
  const int64_t seconds = intOption("seconds", options, 3600);
  if (seconds < 0) return 0;
  // Compares by division because the product itself could overflow; runMemory relies on this when
  // it multiplies.
  if (seconds > std::numeric_limits<int64_t>::max() / kSampleRate) throw VoiceError::tooLarge("seconds");
  return seconds;
}

void runMemory(const Options& options, const Flags&) {
  const int64_t seconds = memorySeconds(options);
  const std::filesystem::path dir =
      optionalPath("dir", options).value_or(std::filesystem::temp_directory_path() / "nrv-voice-memory");
  std::filesystem::create_directories(dir);
  const int64_t total = seconds * kSampleRate;
  const std::filesystem::path takePath = dir / "take.f32", restoredPath = dir / "restored.f32",
                              output = dir / "clear.m4a";
  const std::vector<GateRow> rows = writeSyntheticTakes(takePath, restoredPath, total);

  // Started after the takes are written, so chainSeconds covers only opening them and running the
  // chain.
  const auto start = std::chrono::steady_clock::now();
  const FileTake original(takePath), restored(restoredPath);
  const clear_chain::Report report =
      clear_chain::process(original, restored, total, rows, {}, clear_chain::RoomTone::on, output);
  const double chainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  emitEvent({{"event", "memory"},
             {"seconds", static_cast<long long>(seconds)},
             {"chainSeconds", chainSeconds},
             {"kept", report.kept},
             {"peakResidentMB", peakResidentMB()}});
  std::error_code ignored;
  std::filesystem::remove(takePath, ignored);
  std::filesystem::remove(restoredPath, ignored);
  std::filesystem::remove(output, ignored);
}

}  // namespace nrv::voice
