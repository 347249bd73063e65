// Audio files in and out of the voice tool.
//
// Every audio file the tool reads becomes 48 kHz mono float samples: in
// memory (`readAudio`) or as a raw take on disk (`convertToRaw`); multichannel
// input is down-mixed to the mean of its channels. The clear voice is written
// as AAC-LC (".m4a", 160 kbit/s) or float PCM (any other extension; the
// container follows the extension, e.g. ".wav"), at once (`writeAudio`) or
// while it is made (`AudioWriter`). Conversion and writing work in blocks of
// 65 536 frames whatever the length; only `readAudio` holds a whole file.
//
// Errors: FFmpeg's own failures (a file it cannot open, decode or write) are
// thrown as std::runtime_error "<path>: <FFmpeg's description>", failed system
// calls likewise with the system's description; a decoder or resampler that
// cannot be set up for the input is VoiceError "audio-unreadable", a staging
// buffer that cannot be made "write-failed", too little free space "disk-low".
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "nrv_voice/audio/disk_guard.h"

namespace nrv::voice {

class AudioSink;  // the FFmpeg encoder and muxer behind an output file

// Frames per block of conversion and writing.
inline constexpr int kAudioBlock = 65536;
inline constexpr int kAacBitRate = 160000;
// Chunks an AudioWriter holds for its encoder thread at most.
inline constexpr int kWriterQueue = 4;

// Appends the samples as raw little-endian float32 at the descriptor's
// position; throws std::system_error when a write fails.
void appendRaw(std::span<const float> samples, int descriptor);

// Any file FFmpeg can decode, or a raw take (extension exactly "f32", whose 1
// to 3 trailing bytes are ignored), as 48 kHz mono samples.
std::vector<float> readAudio(const std::filesystem::path& location);

// Converts any file FFmpeg can decode into a raw take at `output`, replacing
// any file there. With a guard, the free space of the output's volume is
// checked before every block is written. A failure leaves a partial raw file
// for the caller to delete.
void convertToRaw(const std::filesystem::path& input, const std::filesystem::path& output,
                  DiskGuard* disk = nullptr);

// Whether the writer can make the clear voice at `location`: the container
// its extension names must take the writer's encoder (AAC for ".m4a", float
// PCM otherwise). Tried the way the writer opens a file, with the header
// going to memory, so nothing is written. Throws VoiceError "failed" that
// names the extensions that work when it cannot.
void checkAudioOutput(const std::filesystem::path& location);

// The sample format of a PCM file; AAC ignores it.
enum class SampleFormat { float32, int16 };

// Writes the samples as a complete file at `location` (any earlier file there
// is deleted first).
void writeAudio(std::span<const float> samples, const std::filesystem::path& location,
                SampleFormat format = SampleFormat::float32);

// Writes the clear voice chunk by chunk while it is being made.
class AudioWriter {
 public:
  // Deletes any file at `path` and opens a new one (32-bit float PCM or AAC).
  // The guard checks `path`'s volume before every chunk; by default it looks
  // at most every 2 s.
  explicit AudioWriter(const std::filesystem::path& path, DiskGuard disk = DiskGuard(2.0));
  // Completes the file when `finish` was not called, ignoring failures.
  ~AudioWriter();
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  // Writes in chunks of at most 65 536 samples, each after a disk check, so
  // "disk-low" leaves the chunk at hand unwritten. The chunks are encoded on
  // the writer's own thread, behind a queue of at most kWriterQueue chunks
  // (append waits while it is full), so encoding overlaps with making the
  // samples; what it has encoded is written to the file by the next append
  // or by finish, on the caller's thread. A failure of the encoder thread is
  // thrown by the next append or by finish.
  void append(std::span<const float> samples);
  // Waits until every chunk is written, flushes the encoder and completes the
  // file, throwing when that fails (the destructor cannot report it).
  // Nothing may be appended afterwards.
  void finish();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Queue;  // the chunks waiting for the encoder thread

  // Writes what the encoder thread has encoded so far.
  void muxEncoded();

  std::filesystem::path path_;
  DiskGuard disk_;
  std::unique_ptr<AudioSink> sink_;
  std::unique_ptr<Queue> queue_;
};

}  // namespace nrv::voice
