// Takes: the voice tool's sources of 48 kHz mono float samples.
//
// The raw take format ".f32" is headerless native little-endian float32, one
// channel at 48 000 samples a second; its sample count is the file size / 4,
// rounded down, so a sample still being written stays invisible until whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace nrv::voice {

inline constexpr int kSampleRate = 48000;

// Whether a take may still grow (a recording going on) or is complete.
enum class TakeStatus { growing, complete };

class TakeSource {
 public:
  virtual ~TakeSource() = default;
  // Samples that can be read now, counted from sample 0.
  virtual int64_t available() const = 0;
  // Exactly `count` samples from `start`; positions before 0 or at or past
  // `available()` read as 0.
  virtual std::vector<float> read(int64_t start, int64_t count) const = 0;
};

class MemoryTake final : public TakeSource {
 public:
  explicit MemoryTake(std::vector<float> samples) : samples(std::move(samples)) {}

  int64_t available() const override { return static_cast<int64_t>(samples.size()); }
  // `count` must not be negative.
  std::vector<float> read(int64_t start, int64_t count) const override;

  std::vector<float> samples;
};

// A raw take file that may still be growing while it is read. `available` is
// stored, not measured by `read`: only the take's owner moves it forward (with
// `refresh`), so everything downstream sees one consistent length per turn.
class FileTake final : public TakeSource {
 public:
  // Opens the file read-only; throws VoiceError "audio-unreadable" when it
  // cannot. A failed size query leaves `available` at 0.
  explicit FileTake(const std::filesystem::path& path);
  ~FileTake() override;
  FileTake(const FileTake&) = delete;
  FileTake& operator=(const FileTake&) = delete;

  int64_t available() const override { return available_; }
  void setAvailable(int64_t samples) { available_ = samples; }
  // Stores the file's current size / 4 into `available`; keeps the old value
  // and returns false when the size cannot be read.
  bool refresh();

  // Positioned reads only (the descriptor's offset never moves); short reads
  // are continued, and a failed read or end of file leaves zeros behind the
  // samples read so far.
  std::vector<float> read(int64_t start, int64_t count) const override;

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
  int64_t available_ = 0;
};

}  // namespace nrv::voice
