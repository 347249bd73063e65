// The track writer: one media file of a recording, fed with samples on the
// session-time axis.
//
// On top of the platform writer it keeps the recorder's own rules: every
// sample is re-stamped to its session time; late, duplicate and too-dense
// samples are dropped (append gives false, which is not a failure); an
// audio-only file is padded with silence from time 0 up to its first sample;
// and finish repeats the last video frame so the picture lasts until the
// recording's end.
//
// Not thread-safe: one serial context at a time (the samples queue while
// recording, then the stop task).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "recorder/platform/sample.h"
#include "recorder/platform/asset_writer.h"

namespace nrv::recorder {

class MediaWriter {
 public:
  // A new file at `path` (it must not exist yet): MPEG-4 with an H.264 track
  // when both width and height are given, an Apple M4A file when width is
  // absent; with an AAC track when `audio`. Its timeline starts at session
  // time 0. Throws RecorderError "writer-failed", or the platform's error
  // when the file cannot be created; a file made before the failure is
  // removed again.
  MediaWriter(const std::filesystem::path& path, std::optional<int> width, std::optional<int> height, int fps,
              bool audio, const AssetWriterFactory& open);
  ~MediaWriter();
  MediaWriter(const MediaWriter&) = delete;
  MediaWriter& operator=(const MediaWriter&) = delete;

  // True when the sample was written at `sessionTime`, false when dropped.
  // Throws when the file failed (this or an earlier append).
  bool append(const Sample& sample, bool audio, double sessionTime);

  // Closes the file with `at` as its end, the last frame repeated up to it
  // when the picture would end early. Blocks until the file is complete.
  void finish(double at);

  // A zero-filled block in `sample`'s own format lasting `seconds` (at least
  // one frame), stamped 0.
  static Sample leadingSilence(const Sample& sample, double seconds);

  // The platform writer; cancelling a recording cancels it directly.
  AssetWriter& writer() { return *writer_; }

  bool hasVideo() const { return hasVideo_; }
  bool hasAudio() const { return hasAudio_; }
  int fps() const { return fps_; }

 private:
  std::unique_ptr<AssetWriter> writer_;
  bool video_ = false;  // a video input exists
  bool audio_ = false;  // an audio input exists
  int fps_ = 30;
  std::optional<Sample> lastVideoSample_;
  bool hasVideo_ = false;
  bool hasAudio_ = false;
  std::map<std::string, double> lastPTS_;  // "video" / "audio" -> session time
};

// H.264 settings of a track: 2 Mbit/s, or width x height x fps / 6 bit/s when
// that many pixels a second (12 million or more) need more.
VideoSettings videoSettings(int width, int height, int fps);
AudioSettings audioSettings();

// The size of a frame whose longer side is at most `cap`: both sides scaled
// alike, cut to whole even numbers, at least 2.
std::pair<int, int> cappedSize(double width, double height, double cap);

}  // namespace nrv::recorder
