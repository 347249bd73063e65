/*
 * Writes video frames and audio samples to one media file on the session time axis, which starts
 * at 0. The constructor opens the platform writer, adds the tracks and starts the session;
 * append() then drops or restamps each sample and remembers the last time written per track.
 * finish() repeats the last picture where needed so the video reaches the end time, then closes
 * the tracks. False from append() means the sample was skipped, while a writer failure throws.
 * There is no lock here, so callers must not overlap append() and finish().
 */
#include "recorder/capture/media_writer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "recorder/capture/recorder_error.h"
#include "recorder/capture/session_clock.h"

namespace nrv::recorder {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
// The largest block of leading silence, in bytes.
constexpr int64_t kMaxSilenceBytes = 32 * 1024 * 1024;

[[noreturn]] void writerFailed(const char* message) { throw RecorderError(RecorderErrorCode::writerFailed, message); }

// The platform writer's own error when it has one, else ours.
[[noreturn]] void failWith(const AssetWriter& writer, const char* message) {
  if (std::exception_ptr error = writer.error()) std::rethrow_exception(error);
  writerFailed(message);
}

int64_t toNanoseconds(double seconds) { return std::llround(seconds * static_cast<double>(kNanosecondsPerSecond)); }

// The sample moved so that its first presentation time is `sessionTime`; a
// video frame also lasts exactly one frame at `fps`.
Sample restamped(const Sample& sample, bool audio, double sessionTime, int fps) {
  const MediaTime first = sample.presentationTime();
  if (!first.valid() || !std::isfinite(sessionTime)) writerFailed("Cannot align the recording tracks.");
  // One offset for the whole sample keeps the spacing inside it: with a first time of 12.5 s and a
  // session time of 2 s, 10.5 s is taken from every entry.
  const int64_t offset = first.nanoseconds() - toNanoseconds(sessionTime);
  Sample copy = sample;
  for (SampleTiming& entry : copy.timing) {
    if (!entry.presentation.valid()) writerFailed("Cannot align the recording tracks.");
    if (!audio) entry.duration = MediaTime{1, fps};
    entry.presentation = MediaTime::fromNanoseconds(entry.presentation.nanoseconds() - offset);
    if (entry.decode.valid()) entry.decode = MediaTime::fromNanoseconds(entry.decode.nanoseconds() - offset);
  }
  return copy;
}

}  // namespace

VideoSettings videoSettings(int width, int height, int fps) {
  VideoSettings settings;
  settings.width = width;
  settings.height = height;
  // Widened to 64 bits before multiplying, so large sizes do not overflow. 1920 x 1080 at 30 fps
  // is 62,208,000 pixels a second and gets 10,368,000 bits; the floor of 2,000,000 meets the sixth
  // exactly at 12,000,000.
  const int64_t pixelRate = static_cast<int64_t>(width) * height * fps;
  settings.averageBitRate = pixelRate < 12'000'000 ? 2'000'000 : pixelRate / 6;
  settings.expectedSourceFrameRate = fps;
  return settings;
}

AudioSettings audioSettings() { return AudioSettings{}; }

// Never enlarges, and cuts both sides to even numbers of at least 2: 3840 x 2160 with a cap of
// 1920 gives 1920 x 1080.
std::pair<int, int> cappedSize(double width, double height, double cap) {
  const double scale = std::min(cap / std::max(width, height), 1.0);
  auto side = [scale](double length) {
    const int64_t cut = static_cast<int64_t>(length * scale);
    return static_cast<int>(std::max<int64_t>(cut / 2 * 2, 2));
  };
  return {side(width), side(height)};
}

MediaWriter::MediaWriter(const std::filesystem::path& path, std::optional<int> width, std::optional<int> height,
                         int fps, bool audio, const AssetWriterFactory& open)
    : fps_(fps) {
  // Opened outside the try, so a failure to open deletes nothing at `path`. The width alone picks
  // the file type.
  writer_ = open(path, width ? FileType::mpeg4 : FileType::appleM4A);
  try {
    if (width && height) {
      if (!writer_->addVideoInput(videoSettings(*width, *height, fps))) writerFailed("Cannot create the video track.");
      video_ = true;
    }
    if (audio) {
      if (!writer_->addAudioInput(audioSettings())) writerFailed("Cannot create the audio track.");
      audio_ = true;
    }
    if (!writer_->startWriting()) failWith(*writer_, "Cannot save the recording.");
    writer_->startSession(MediaTime::fromNanoseconds(0));
  } catch (...) {
    // The file is ours (the writer created it) and holds nothing of use.
    writer_->cancelWriting();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw;
  }
}

MediaWriter::~MediaWriter() = default;

bool MediaWriter::append(const Sample& sample, bool audio, double sessionTime) {
  if (writer_->status() == WriterStatus::failed) failWith(*writer_, "Could not save the recording.");

  const bool hasInput = audio ? audio_ : video_;
  const MediaKind kind = audio ? MediaKind::audio : MediaKind::video;
  const std::string key = audio ? "audio" : "video";
  if (!hasInput) return false;

  // The microphone file starts at 0 like every other file, whenever its first
  // sample arrives.
  if (audio && !video_ && !lastPTS_.contains("audio") && sessionTime > 0) {
    // The nested call passes time 0, which fails the test above, so it goes no deeper. If the
    // writer is not ready the sample is dropped too, and the next one tries again with a longer
    // silence.
    if (!append(leadingSilence(sample, sessionTime), true, 0)) return false;
  }

  const auto found = lastPTS_.find(key);
  // -1 stands for nothing written yet and lets a first sample at time 0 through the check below.
  const double last = found != lastPTS_.end() ? found->second : -1;
  if (sessionTime <= last) return false;
  if (!writer_->readyForMoreMediaData(kind)) return false;
  // Thins video to the frame rate with 1 ms of tolerance: at 30 fps a frame 33 ms after the last
  // is kept and one after 30 ms is dropped.
  if (!audio && found != lastPTS_.end() && sessionTime - last < 1.0 / fps_ - 0.001) return false;

  const Sample copy = restamped(sample, audio, sessionTime, fps_);
  if (!writer_->append(kind, copy)) failWith(*writer_, "Cannot save a recording frame.");

  // Updated only after a successful append, so a skipped sample does not hold back the next one.
  lastPTS_[key] = sessionTime;
  if (audio) {
    hasAudio_ = true;
  } else {
    hasVideo_ = true;
    lastVideoSample_ = sample;
  }
  return true;
}

Sample MediaWriter::leadingSilence(const Sample& sample, double seconds) {
  const std::optional<AudioFormat>& format = sample.audioFormat;
  if (!format || !format->isLinearPCM() || format->bytesPerFrame == 0 || !(format->sampleRate > 0)) {
    writerFailed("Cannot align microphone audio.");
  }
  // Planar audio counts its bytes per channel, so the channels are multiplied in.
  const int64_t bytesPerFrame =
      static_cast<int64_t>(format->bytesPerFrame) * (format->nonInterleaved() ? format->channels : 1);
  // Rounded up so the silence leaves no gap before the sample: 0.5 s at 48,000 Hz is 24,000
  // frames, or 96,000 bytes at 4 bytes a frame. The limit is checked before the cast, as a huge or
  // non-finite value would not fit an integer.
  const double frames = std::ceil(seconds * format->sampleRate);
  if (!std::isfinite(frames) || frames > static_cast<double>(kMaxSilenceBytes / std::max<int64_t>(bytesPerFrame, 1))) {
    throw RecorderError(RecorderErrorCode::sourceGone, "Microphone audio did not arrive in time.");
  }
  const int64_t count = std::max<int64_t>(static_cast<int64_t>(frames), 1);
  // A planar format without channels has no bytes to put the frames in.
  if (bytesPerFrame == 0) writerFailed("Cannot align microphone audio.");

  Sample silence;
  silence.audioFormat = format;
  silence.data = std::make_shared<const std::vector<uint8_t>>(static_cast<size_t>(bytesPerFrame * count), 0);
  silence.count = count;
  const int32_t rate = static_cast<int32_t>(std::lround(format->sampleRate));
  silence.timing.push_back({MediaTime{1, rate}, MediaTime{0, rate}, MediaTime::invalid()});
  return silence;
}

void MediaWriter::finish(double at) {
  const auto last = lastPTS_.find("video");
  if (lastVideoSample_ && last != lastPTS_.end() && at > last->second + 1.0 / fps_) {
    // Real seconds: the host clock may run faster than real time in tests.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((!video_ || !writer_->readyForMoreMediaData(MediaKind::video)) &&
           writer_->status() == WriterStatus::writing && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The repeated picture starts one frame before the end: at 30 fps, with the last frame at 2 s
    // and the end at 5 s, it goes to about 4.967 s. For an end at 2.05 s the first term wins with
    // 2.033 s, which keeps the spacing append() asks for.
    const double repeatAt = std::max(last->second + 1.0 / fps_, at - 1.0 / fps_);
    if (!append(*lastVideoSample_, false, repeatAt)) writerFailed("Cannot finish the final recording frame.");
  }
  lastVideoSample_.reset();

  // Must come before the tracks are marked finished and the file is closed; a writer that has
  // already failed skips it and is reported by the status check at the end.
  if (writer_->status() == WriterStatus::writing) writer_->endSession(MediaTime::fromNanoseconds(toNanoseconds(at)));
  if (video_) writer_->markAsFinished(MediaKind::video);
  if (audio_) writer_->markAsFinished(MediaKind::audio);
  writer_->finishWriting();
  if (writer_->status() != WriterStatus::completed) failWith(*writer_, "Cannot finish saving the recording.");
}

}  // namespace nrv::recorder
