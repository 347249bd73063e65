// The platform's media file writer: one container file with at most one H.264
// video input and one AAC audio input, fed with samples already placed on the
// file's own timeline.
//
// It is the narrow boundary the track writer stands on; the FFmpeg backend
// (ffmpeg/) is the real one, tests may supply their own through an
// AssetWriterFactory.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>

#include "recorder/platform/sample.h"

namespace nrv::recorder {

enum class FileType {
  mpeg4,     // ".mp4"
  appleM4A,  // ".m4a", audio only
};

enum class MediaKind { video, audio };

// H.264 output settings of a video input.
struct VideoSettings {
  int width = 0;
  int height = 0;
  // The picture is scaled to fit width x height with its aspect ratio kept,
  // the rest black.
  bool resizeAspect = true;
  int64_t averageBitRate = 0;  // bit/s
  bool highProfileAutoLevel = true;
  bool allowFrameReordering = false;  // false: no B-frames
  int expectedSourceFrameRate = 30;
  double maxKeyFrameIntervalDuration = 2;  // seconds
};

// AAC output settings of an audio input.
struct AudioSettings {
  uint32_t formatID = AudioFormat::kMPEG4AAC;
  double sampleRate = 48000;
  int channels = 2;
  int64_t bitRate = 128000;  // bit/s
};

enum class WriterStatus { unknown, writing, completed, failed, cancelled };

class AssetWriter {
 public:
  virtual ~AssetWriter() = default;

  // Before startWriting only; false when the input cannot be added.
  virtual bool addVideoInput(const VideoSettings& settings) = 0;
  virtual bool addAudioInput(const AudioSettings& settings) = 0;

  // False on failure, with error() telling why when it can.
  virtual bool startWriting() = 0;
  // Samples stamped before `at` are cut off the file's timeline.
  virtual void startSession(MediaTime at) = 0;

  virtual WriterStatus status() const = 0;
  // Why the writer failed; null when it has not or does not know.
  virtual std::exception_ptr error() const = 0;

  // False when the input would not take a sample now (a real-time writer
  // drops it rather than wait).
  virtual bool readyForMoreMediaData(MediaKind kind) const = 0;
  // The sample at its presentation time; false when refused, in which case
  // the writer has failed.
  virtual bool append(MediaKind kind, const Sample& sample) = 0;

  // The file's timeline ends at `at`: the last video frame lasts until then,
  // and media past it is cut off.
  virtual void endSession(MediaTime at) = 0;
  virtual void markAsFinished(MediaKind kind) = 0;
  // Completes the file; status() then tells completed or failed. Blocks until
  // done.
  virtual void finishWriting() = 0;
  // Stops writing at once; the file stays as far as it got (the caller
  // deletes it).
  virtual void cancelWriting() = 0;
};

// Creates the writer of a new file at `path` (made with O_EXCL and
// O_NOFOLLOW, so nothing there already is overwritten or followed); a
// failure is the platform's error (PlatformError).
using AssetWriterFactory = std::function<std::unique_ptr<AssetWriter>(const std::filesystem::path& path, FileType type)>;

}  // namespace nrv::recorder
