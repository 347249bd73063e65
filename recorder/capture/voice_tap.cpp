#include "recorder/capture/voice_tap.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <string>

#include "common/io.h"
#include "common/json_writer.h"

namespace nrv::recorder {
namespace {

constexpr char kLinePrefix[] = "clear voice tap off: ";
constexpr int kMaxChannels = 64;

std::optional<int64_t> volumeFreeBytes(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.parent_path().c_str(), &info) != 0) return std::nullopt;
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

void diagnostic(const std::string& line) { writeFully(2, line + "\n"); }

// The converter's sample format of a linear PCM format; AV_SAMPLE_FMT_NONE
// for one it cannot read.
AVSampleFormat sampleFormatOf(const AudioFormat& f) {
  const bool planar = f.nonInterleaved();
  if (f.isFloat() && f.bitsPerChannel == 32) return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
  if (f.isFloat() && f.bitsPerChannel == 64) return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
  if (f.isFloat()) return AV_SAMPLE_FMT_NONE;
  if (f.isSignedInteger() && f.bitsPerChannel == 16) return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
  if (f.isSignedInteger() && f.bitsPerChannel == 32) return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
  return AV_SAMPLE_FMT_NONE;
}

// Whether a sample's format describes PCM that can be read as it stands.
bool readableFormat(const AudioFormat& f) {
  if (!f.isLinearPCM() || !(f.sampleRate > 0) || !std::isfinite(f.sampleRate)) return false;
  if (f.channels < 1 || f.channels > kMaxChannels) return false;
  if (sampleFormatOf(f) == AV_SAMPLE_FMT_NONE) return false;
  const uint32_t bytesPerSample = f.bitsPerChannel / 8;
  return f.bytesPerFrame == (f.nonInterleaved() ? bytesPerSample : bytesPerSample * f.channels);
}

bool sameFormat(const AudioFormat& a, const AudioFormat& b) {
  return a.sampleRate == b.sampleRate && a.formatID == b.formatID && a.flags == b.flags &&
         a.bytesPerFrame == b.bytesPerFrame && a.channels == b.channels && a.bitsPerChannel == b.bitsPerChannel;
}

// A converter to mono float32 at 48 kHz that mixes all channels down with
// equal weights (a voice recorded in stereo keeps its level), or null.
SwrContext* makeConverter(const AudioFormat& from) {
  const double rate = std::round(from.sampleRate);
  if (rate < 1 || rate > INT_MAX) return nullptr;
  AVChannelLayout in{};
  AVChannelLayout out{};
  av_channel_layout_default(&in, static_cast<int>(from.channels));
  av_channel_layout_default(&out, 1);
  SwrContext* swr = nullptr;
  int status = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, static_cast<int>(VoiceTap::kRate), &in,
                                   sampleFormatOf(from), static_cast<int>(rate), 0, nullptr);
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
  if (status < 0 || !swr) {
    swr_free(&swr);
    return nullptr;
  }
  std::vector<double> matrix(from.channels, 1.0 / from.channels);
  if (swr_set_matrix(swr, matrix.data(), static_cast<int>(from.channels)) < 0 || swr_init(swr) < 0) {
    swr_free(&swr);
    return nullptr;
  }
  return swr;
}

// The decimal form of a timeout with a fractional part: "5.0", "0.25".
std::string secondsText(double seconds) {
  if (!std::isfinite(seconds)) return std::to_string(seconds);
  std::string text = json::formatDouble(seconds);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Thrown inside write() and turned into the tap's switch-off.
struct WriteFailure {
  RecorderError error;
};

}  // namespace

VoiceTap::VoiceTap(std::filesystem::path path) : path_(std::move(path)), freeBytes_(volumeFreeBytes) {
  // Never over an existing file: the recording's clean-up deletes what the
  // recorder made, and only that.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) throw RecorderError(RecorderErrorCode::writerFailed, "Cannot prepare the clear voice.");
}

VoiceTap::~VoiceTap() {
  // Queued writes still run (they skip once the tap is off); then the file is
  // closed if neither finish nor cancel did it.
  {
    std::lock_guard guard(lock_);
    failed_ = true;
  }
  work_.post([this] {
    closeFile();
    swr_free(&converter_);
  });
}

int64_t VoiceTap::sampleIndex(double sessionTime) { return std::llround(sessionTime * kRate); }

bool VoiceTap::off() const {
  std::lock_guard guard(lock_);
  return failed_;
}

void VoiceTap::offer(const Sample& sample, double sessionTime) {
  {
    std::lock_guard guard(lock_);
    if (failed_) return;
    if (waiting_ >= kBacklogLimit) {
      // Too far behind: off without a word, keeping what was written.
      failed_ = true;
      return;
    }
    ++waiting_;
  }
  Buffer buffer;
  bool readable = sample.audioFormat && readableFormat(*sample.audioFormat) && sample.count > 0 && sample.data;
  if (readable) {
    buffer.format = *sample.audioFormat;
    buffer.count = sample.count;
    const uint64_t buffers = buffer.format.nonInterleaved() ? buffer.format.channels : 1;
    const uint64_t needed = static_cast<uint64_t>(sample.count) * buffer.format.bytesPerFrame * buffers;
    readable = needed / buffers / buffer.format.bytesPerFrame == static_cast<uint64_t>(sample.count) &&
               sample.data->size() >= needed;
    // The bytes are shared, never changed once captured: holding them is
    // as good as a copy.
    buffer.data = sample.data;
  }
  if (!readable) {
    {
      std::lock_guard guard(lock_);
      --waiting_;
      failed_ = true;
    }
    diagnostic(std::string(kLinePrefix) + "unreadable mic format");
    return;
  }
  work_.post([this, buffer = std::move(buffer), sessionTime] {
    write(buffer, sessionTime);
    std::lock_guard guard(lock_);
    --waiting_;
  });
}

void VoiceTap::write(const Buffer& buffer, double sessionTime) {
  {
    std::lock_guard guard(lock_);
    if (failed_) return;
  }
  try {
    if (!source_ || !sameFormat(*source_, buffer.format)) {
      // Same format, same converter: resampling runs on from buffer to buffer.
      swr_free(&converter_);
      source_ = buffer.format;
      converter_ = makeConverter(buffer.format);
      if (!converter_) throw WriteFailure{{RecorderErrorCode::writerFailed, "Cannot convert the microphone audio."}};
    }

    const int64_t capacity =
        static_cast<int64_t>(static_cast<double>(buffer.count) * kRate / std::round(buffer.format.sampleRate)) + 64;
    if (capacity > INT_MAX || buffer.count > INT_MAX) return;  // no output buffer: dropped
    std::vector<float> output(static_cast<size_t>(capacity));

    const AudioFormat& f = buffer.format;
    std::vector<const uint8_t*> planes;
    if (f.nonInterleaved()) {
      for (uint32_t c = 0; c < f.channels; ++c) {
        planes.push_back(buffer.data->data() + static_cast<size_t>(c) * buffer.count * f.bytesPerFrame);
      }
    } else {
      planes.push_back(buffer.data->data());
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(output.data());
    int produced = swr_convert(converter_, &out, static_cast<int>(capacity), planes.data(),
                               static_cast<int>(buffer.count));
    if (produced < 0) {
      char why[AV_ERROR_MAX_STRING_SIZE] = {};
      av_strerror(produced, why, sizeof why);
      throw WriteFailure{{RecorderErrorCode::writerFailed, std::string("Cannot convert the microphone audio: ") + why}};
    }
    if (produced == 0) return;

    const int64_t at = sampleIndex(sessionTime);
    const float* samples = output.data();
    int64_t count = produced;
    // The first samples go exactly where they belong: a take that started
    // up to 10 ms early would spend the jitter allowance at once, and the
    // next small drift forward would cost a 10 ms hole.
    if (written_ + kTolerance < at || (written_ == 0 && at > 0)) {
      if (zeros_.empty()) zeros_.assign(kZeroBlock, 0.0f);
      while (at - written_ >= kZeroBlock) append(zeros_.data(), kZeroBlock);
      if (at - written_ > 0) append(zeros_.data(), at - written_);
    } else if (written_ - kTolerance > at) {
      const int64_t late = written_ - at;
      if (late >= count) return;
      samples += late;
      count -= late;
    }
    append(samples, count);
  } catch (const WriteFailure& failure) {
    switchOff(failure.error.what());
  }
}

void VoiceTap::append(const float* samples, int64_t count) {
  if (written_ - checkedAt_ >= kCheckEvery) {
    checkedAt_ = written_;
    std::optional<int64_t> free = freeBytes_ ? freeBytes_(path_) : std::nullopt;
    if (free && *free < kReserveBytes) {
      throw WriteFailure{
          {RecorderErrorCode::diskFull, "The disk is almost full: the clear voice stops, the recording goes on."}};
    }
  }
  if (!writeFully(fd_, samples, static_cast<size_t>(count) * sizeof(float))) {
    throw WriteFailure{mappedError(PlatformError::posix(errno))};
  }
  written_ += count;
}

void VoiceTap::switchOff(const std::string& why) {
  {
    std::lock_guard guard(lock_);
    failed_ = true;
  }
  diagnostic(kLinePrefix + why);
  // A take that failed half-way would feed the voice tool a broken timeline:
  // it is emptied, and stays empty. A failed truncation changes nothing.
  if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) {
  }
}

void VoiceTap::closeFile() {
  if (fd_ < 0) return;
  ::fsync(fd_);
  ::close(fd_);
  fd_ = -1;
}

bool VoiceTap::finish(double timeout) {
  struct Drain {
    std::mutex mutex;
    std::condition_variable done;
    bool drained = false;
  };
  auto drain = std::make_shared<Drain>();
  work_.post([this, drain] {
    closeFile();
    {
      std::lock_guard guard(drain->mutex);
      drain->drained = true;
    }
    drain->done.notify_all();
  });

  bool drained = false;
  {
    std::unique_lock guard(drain->mutex);
    auto wait = std::chrono::duration<double>(std::isfinite(timeout) && timeout > 0 ? timeout : 0);
    drained = drain->done.wait_for(guard, wait, [&] { return drain->drained; });
  }
  if (drained) return !off();
  {
    std::lock_guard guard(lock_);
    failed_ = true;
  }
  diagnostic(std::string(kLinePrefix) + "it did not finish in " + secondsText(timeout) + " s");
  return false;
}

void VoiceTap::cancel() {
  {
    std::lock_guard guard(lock_);
    failed_ = true;
  }
  work_.post([this] { closeFile(); });
}

}  // namespace nrv::recorder
