// Reading: raw takes, and every format FFmpeg decodes, as 48 kHz mono.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/io.h"
#include "nrv_voice/audio/audio_ffmpeg.h"
#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/audio/take.h"
#include "nrv_voice/voice_error.h"

namespace nrv::voice {

void quietFFmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string ffmpegFileUrl(const std::filesystem::path& location) { return "file:" + location.string(); }

void failFFmpeg(const std::filesystem::path& location, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  throw std::runtime_error(location.string() + ": " + text);
}

namespace {

[[noreturn]] void failSystem(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor on every way out; a failed close is not reported (the
// bytes were handed over by write(2) already).
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// What readAudio reserves up front at most (256 MB), whatever length a
// damaged header claims; a longer file still grows its list as it goes.
constexpr int64_t kReserveLimit = int64_t{1} << 26;

// One decoded frame's samples [from, from + count) as float, the channels
// summed in their order in float and divided by their count.
void mixDown(const AVFrame* frame, int from, int count, float* out) {
  const int channels = frame->ch_layout.nb_channels;
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(format);
  const AVSampleFormat packed = av_get_packed_sample_fmt(format);
  const int bytes = av_get_bytes_per_sample(format);
  for (int i = 0; i < count; ++i) {
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) {
      const uint8_t* p = planar ? frame->extended_data[c] + static_cast<size_t>(from + i) * bytes
                                : frame->extended_data[0] + (static_cast<size_t>(from + i) * channels + c) * bytes;
      float x = 0.0f;
      switch (packed) {
        case AV_SAMPLE_FMT_U8: x = (static_cast<float>(*p) - 128.0f) * (1.0f / 128.0f); break;
        case AV_SAMPLE_FMT_S16: { int16_t v; std::memcpy(&v, p, 2); x = static_cast<float>(v) * (1.0f / 32768.0f); break; }
        case AV_SAMPLE_FMT_S32: { int32_t v; std::memcpy(&v, p, 4); x = static_cast<float>(v) * (1.0f / 2147483648.0f); break; }
        case AV_SAMPLE_FMT_S64: { int64_t v; std::memcpy(&v, p, 8); x = static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0)); break; }
        case AV_SAMPLE_FMT_FLT: std::memcpy(&x, p, 4); break;
        case AV_SAMPLE_FMT_DBL: { double v; std::memcpy(&v, p, 8); x = static_cast<float>(v); break; }
        default: break;
      }
      sum += x;
    }
    out[i] = channels == 1 ? sum : sum / static_cast<float>(channels);
  }
}

bool supportedFormat(int format) {
  switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format))) {
    case AV_SAMPLE_FMT_U8: case AV_SAMPLE_FMT_S16: case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S64: case AV_SAMPLE_FMT_FLT: case AV_SAMPLE_FMT_DBL:
      return true;
    default:
      return false;
  }
}

// Mono float at one input rate to 48 kHz; a pass-through at 48 kHz.
class Resampler {
 public:
  explicit Resampler(int rate) : rate_(rate) {
    if (rate == kSampleRate) return;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_FLT, kSampleRate, &mono, AV_SAMPLE_FMT_FLT, rate, 0,
                            nullptr) < 0 ||
        swr_init(swr_) < 0) {
      swr_free(&swr_);
      throw VoiceError::audioUnreadable();
    }
  }
  ~Resampler() { swr_free(&swr_); }
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  int rate() const { return rate_; }

  // Converts `count` input samples (none: drains what the filter holds) into
  // `out`, which is resized to what came out.
  void convert(const float* in, int count, std::vector<float>& out) {
    if (!swr_) {
      out.assign(in, in + count);
      return;
    }
    // Room for this block plus the filter's held samples.
    const int room = swr_get_out_samples(swr_, count);
    if (room < 0) throw VoiceError::audioUnreadable();
    out.resize(static_cast<size_t>(room) + 16);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
    const uint8_t* src = reinterpret_cast<const uint8_t*>(in);
    int made = swr_convert(swr_, &dst, static_cast<int>(out.size()), count > 0 ? &src : nullptr, count);
    if (made < 0) throw VoiceError::audioUnreadable();
    out.resize(static_cast<size_t>(made));
  }

 private:
  int rate_;
  SwrContext* swr_ = nullptr;
};

// One audio file opened for decoding to 48 kHz mono, delivered in blocks.
class Decoder {
 public:
  explicit Decoder(const std::filesystem::path& input) : input_(input) {
    try {
      open();
    } catch (...) {
      release();
      throw;
    }
  }

  ~Decoder() { release(); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The input's length in 48 kHz samples as its container states it, or 0.
  int64_t statedLength() const {
    if (stream_ < 0) return 0;
    const AVStream* stream = format_->streams[stream_];
    double seconds = 0;
    if (stream->duration > 0) seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (format_->duration > 0) seconds = static_cast<double>(format_->duration) / AV_TIME_BASE;
    return static_cast<int64_t>(seconds * kSampleRate);
  }

  // Decodes the whole file, handing every block of 48 kHz samples to
  // `deliver(const float*, size_t)` in order.
  template <typename Deliver>
  void run(Deliver&& deliver) {
    if (stream_ < 0) return;
    for (;;) {
      int r = av_read_frame(format_, packet_);
      if (r == AVERROR_EOF) break;
      if (r < 0) failFFmpeg(input_, r);
      if (packet_->stream_index == stream_) {
        r = avcodec_send_packet(codec_, packet_);
        av_packet_unref(packet_);
        // A damaged packet (the cut-off end of a file, say) is skipped as
        // players skip it; the rest of the file still counts.
        if (r < 0 && r != AVERROR_INVALIDDATA) failFFmpeg(input_, r);
        if (r >= 0) receiveFrames(deliver);
      } else {
        av_packet_unref(packet_);
      }
    }
    if (avcodec_send_packet(codec_, nullptr) >= 0) receiveFrames(deliver);
    drainResampler(deliver);
  }

 private:
  void open() {
    quietFFmpegLog();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int r = avformat_open_input(&format_, ffmpegFileUrl(input_).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) failFFmpeg(input_, r);
    if ((r = avformat_find_stream_info(format_, nullptr)) < 0) failFFmpeg(input_, r);
    // A container that holds no stream at all (what an MPEG-4 writer leaves
    // of an empty clear voice) is silence of length 0, not an unreadable file.
    if (format_->nb_streams == 0) return;
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_ < 0 || !codec) throw VoiceError::audioUnreadable();
    codec_ = avcodec_alloc_context3(codec);
    if (!codec_ || avcodec_parameters_to_context(codec_, format_->streams[stream_]->codecpar) < 0 ||
        avcodec_open2(codec_, codec, nullptr) < 0) {
      throw VoiceError::audioUnreadable();
    }
    // MPEG-4 states the length it presents in its edit list, which the
    // demuxer gives as the stream's duration; the decoder drops the encoder's
    // priming at the start but decodes the padding of the last AAC frame, so
    // the samples past that length are dropped here.
    const AVStream* stream = format_->streams[stream_];
    if (std::string_view(format_->iformat->name).starts_with("mov,") && stream->duration > 0) {
      presentedTicks_ = stream->duration;
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) throw std::bad_alloc();
    block_.reserve(kAudioBlock);
  }

  void release() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
  }

  template <typename Deliver>
  void receiveFrames(Deliver& deliver) {
    for (;;) {
      int r = avcodec_receive_frame(codec_, frame_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) failFFmpeg(input_, r);
      takeFrame(deliver);
      av_frame_unref(frame_);
    }
  }

  template <typename Deliver>
  void takeFrame(Deliver& deliver) {
    if (frame_->nb_samples <= 0) return;
    if (frame_->sample_rate <= 0 || frame_->ch_layout.nb_channels <= 0 || !supportedFormat(frame_->format)) {
      throw VoiceError::audioUnreadable();
    }
    int count = frame_->nb_samples;
    if (presentedTicks_) {
      const AVRational timeBase = format_->streams[stream_]->time_base;
      const AVRational sampleTime{1, frame_->sample_rate};
      const int64_t ticks = av_rescale_q(count, sampleTime, timeBase);
      if (*presentedTicks_ < ticks) {
        count = static_cast<int>(std::max<int64_t>(0, av_rescale_q(*presentedTicks_, timeBase, sampleTime)));
      }
      *presentedTicks_ -= ticks;
      if (count == 0) return;
    }
    // The rate may change inside a stream (HE-AAC, joined MP3s): what the
    // old rate made goes out through its own resampler first.
    if (!resampler_ || resampler_->rate() != frame_->sample_rate) {
      drainResampler(deliver);
      resampler_ = std::make_unique<Resampler>(frame_->sample_rate);
    }
    for (int done = 0; done < count;) {
      const int n = std::min(count - done, kAudioBlock - static_cast<int>(block_.size()));
      const size_t at = block_.size();
      block_.resize(at + static_cast<size_t>(n));
      mixDown(frame_, done, n, block_.data() + at);
      done += n;
      if (block_.size() == static_cast<size_t>(kAudioBlock)) flushBlock(deliver);
    }
  }

  template <typename Deliver>
  void flushBlock(Deliver& deliver) {
    if (block_.empty()) return;
    // Below 48 kHz the block goes in pieces, so one conversion never makes
    // much more than a block of output, whatever rate a header claims.
    const int64_t piece = std::max<int64_t>(
        1, std::min<int64_t>(kAudioBlock, int64_t{kAudioBlock} * resampler_->rate() / kSampleRate));
    for (size_t at = 0; at < block_.size(); at += static_cast<size_t>(piece)) {
      const size_t n = std::min(block_.size() - at, static_cast<size_t>(piece));
      resampler_->convert(block_.data() + at, static_cast<int>(n), output_);
      if (!output_.empty()) deliver(output_.data(), output_.size());
    }
    block_.clear();
  }

  // Converts what waits in the block and what the filter still holds.
  template <typename Deliver>
  void drainResampler(Deliver& deliver) {
    flushBlock(deliver);
    if (!resampler_) return;
    resampler_->convert(nullptr, 0, output_);
    if (!output_.empty()) deliver(output_.data(), output_.size());
  }

  std::filesystem::path input_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  // What the container still presents, in the stream's time units; nothing
  // when it states no length to trust.
  std::optional<int64_t> presentedTicks_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> block_;   // mono input samples waiting for conversion
  std::vector<float> output_;  // the last conversion's 48 kHz samples
};

bool isRawTake(const std::filesystem::path& location) { return location.extension() == ".f32"; }

std::vector<float> readRawTake(const std::filesystem::path& location) {
  Descriptor file{::open(location.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) failSystem(location.string());
  struct stat info;
  if (::fstat(file.fd, &info) != 0) failSystem(location.string());
  std::vector<float> samples(static_cast<size_t>(info.st_size) / 4);
  char* dest = reinterpret_cast<char*>(samples.data());
  const size_t total = samples.size() * 4;
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::pread(file.fd, dest + done, total - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failSystem(location.string());
    if (n == 0) break;  // shrank while being read
    done += static_cast<size_t>(n);
  }
  samples.resize(done / 4);
  return samples;
}

}  // namespace

void appendRaw(std::span<const float> samples, int descriptor) {
  if (!writeFully(descriptor, samples.data(), samples.size_bytes())) failSystem("cannot write the raw take");
}

std::vector<float> readAudio(const std::filesystem::path& location) {
  if (isRawTake(location)) return readRawTake(location);
  Decoder decoder(location);
  std::vector<float> samples;
  samples.reserve(static_cast<size_t>(std::min(decoder.statedLength() + 4096, kReserveLimit)));
  decoder.run([&](const float* block, size_t count) { samples.insert(samples.end(), block, block + count); });
  return samples;
}

void convertToRaw(const std::filesystem::path& input, const std::filesystem::path& output, DiskGuard* disk) {
  Decoder decoder(input);
  Descriptor file{::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.fd < 0) failSystem(output.string());
  decoder.run([&](const float* block, size_t count) {
    if (disk) disk->check(output);
    if (!writeFully(file.fd, block, count * sizeof(float))) failSystem(output.string());
  });
}

}  // namespace nrv::voice
