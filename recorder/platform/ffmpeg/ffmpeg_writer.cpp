// The media file writer on FFmpeg: libx264 for the picture, the native AAC
// encoder for sound, the "mp4" muxer (or "ipod" for ".m4a") over a file
// descriptor we opened ourselves, so the file is created exclusively and a
// link in its place is never followed.
//
// Encoding is synchronous: append returns once the sample is in the encoder,
// so an input is always ready while the file is being written.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "recorder/platform/platform_error.h"
#include "recorder/platform/ffmpeg/ffmpeg_writer.h"
#include "recorder/platform/ffmpeg/threaded_writer.h"
#include "recorder/platform/ffmpeg/yuv420.h"

namespace nrv::recorder {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
// Time units of the picture track: whole for 24, 25, 30, 50 and 60 frames a
// second.
constexpr int kVideoTimescale = 90000;
// Audio that arrives at most this many samples (10 ms) away from where the
// track has got to is taken as continuous: capture clocks jitter by that much.
constexpr int64_t kAudioSlack = 480;
constexpr int kIOBufferSize = 1 << 16;

PlatformError ffmpegError(int code) {
  // FFmpeg passes system failures on as negated errno values; those keep
  // their POSIX identity so a full disk is recognised as one.
  if (code < 0 && -code < 4096) return PlatformError::posix(-code);
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return PlatformError::media(code, text);
}

std::exception_ptr errorOf(int code) { return std::make_exception_ptr(ffmpegError(code)); }

std::exception_ptr problem(const char* description) {
  return std::make_exception_ptr(PlatformError::media(AVERROR(EINVAL), description));
}

// FFmpeg's own log would land on the recorder's standard error, which
// carries only the recorder's lines; every failure reaches the caller anyway.
void quietLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

int writeToFile(void* opaque, uint8_t* bytes, int size) {
  const int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(n);
  }
  return size;
}

int64_t seekInFile(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// An AVSampleFormat for linear PCM we can read, or none.
std::optional<AVSampleFormat> sampleFormatOf(const AudioFormat& format) {
  if (!format.isLinearPCM() || format.channels == 0 || !(format.sampleRate >= 1) || format.sampleRate > 1e6) {
    return std::nullopt;
  }
  const bool planar = format.nonInterleaved();
  const uint32_t perChannel = planar ? format.bytesPerFrame : format.bytesPerFrame / format.channels;
  if (!planar && format.bytesPerFrame % format.channels != 0) return std::nullopt;
  if (format.isFloat() && format.bitsPerChannel == 32 && perChannel == 4) {
    return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
  }
  if (format.isSignedInteger() && format.bitsPerChannel == 16 && perChannel == 2) {
    return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
  }
  if (format.isSignedInteger() && format.bitsPerChannel == 32 && perChannel == 4) {
    return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
  }
  return std::nullopt;
}

// Frame threads of x264 for a picture of that size and rate. Each thread
// keeps pictures of its own in flight (with their half-pel planes and
// lookahead), so x264's own choice, 1.5 threads a core, costs a file a few
// hundred megabytes on a many-core machine; even one thread more costs about
// 10 MB at 1280 x 720 and 20 MB at 1280 x 1440. One thread of this preset
// encodes well over 60 million pixels a second here; a thread for every 30
// million leaves it twice the work of real time (the matte's 1280 x 1440
// gets two, a 1080p30 screen three), and more threads than x264 itself
// would take bring nothing. Two at the least: with every core busy, a 720p
// camera on one thread kept fewer of its frames than on two.
int encoderThreads(int width, int height, int fps) {
  constexpr double kPixelsPerThread = 30e6;
  const double pixelsPerSecond = static_cast<double>(width) * height * std::max(fps, 1);
  // The processors this process may run on, as x264 counts them.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const long cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                          : ::sysconf(_SC_NPROCESSORS_ONLN);
  const int most = static_cast<int>(std::max(2L, std::max(1L, cores) * 3 / 2));
  return std::clamp(static_cast<int>(std::ceil(pixelsPerSecond / kPixelsPerThread)), 2, most);
}

bool sameFormat(const AudioFormat& a, const AudioFormat& b) {
  return a.sampleRate == b.sampleRate && a.formatID == b.formatID && a.flags == b.flags &&
         a.bytesPerFrame == b.bytesPerFrame && a.channels == b.channels && a.bitsPerChannel == b.bitsPerChannel;
}

class FFmpegWriter final : public AssetWriter {
 public:
  FFmpegWriter(const std::filesystem::path& path, FileType type) {
    quietLog();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throw PlatformError::posix(errno);
    const char* muxer = type == FileType::appleM4A ? "ipod" : "mp4";
    int r = avformat_alloc_output_context2(&format_, nullptr, muxer, nullptr);
    if (r < 0) {
      abandon(path);
      throw ffmpegError(r);
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIOBufferSize));
    io_ = buffer ? avio_alloc_context(buffer, kIOBufferSize, 1, &fd_, nullptr, writeToFile, seekInFile) : nullptr;
    if (!io_) {
      av_free(buffer);
      abandon(path);
      throw ffmpegError(AVERROR(ENOMEM));
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  ~FFmpegWriter() override { release(); }

  bool addVideoInput(const VideoSettings& s) override {
    if (status_ != WriterStatus::unknown || videoEncoder_) return false;
    // 4:2:0 pictures need even sides.
    if (s.width < 2 || s.height < 2 || s.width % 2 || s.height % 2 || s.expectedSourceFrameRate < 1 ||
        s.averageBitRate <= 0 || s.allowFrameReordering || !(s.maxKeyFrameIntervalDuration > 0)) {
      return false;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return false;
    videoEncoder_ = avcodec_alloc_context3(codec);
    videoStream_ = avformat_new_stream(format_, nullptr);
    picture_ = av_frame_alloc();
    if (!videoEncoder_ || !videoStream_ || !picture_) return false;
    AVCodecContext* e = videoEncoder_;
    e->width = s.width;
    e->height = s.height;
    e->pix_fmt = AV_PIX_FMT_YUV420P;
    e->time_base = AVRational{1, kVideoTimescale};
    e->framerate = AVRational{s.expectedSourceFrameRate, 1};
    e->bit_rate = s.averageBitRate;
    e->max_b_frames = 0;
    e->gop_size = std::max(1, static_cast<int>(std::lround(s.maxKeyFrameIntervalDuration * s.expectedSourceFrameRate)));
    e->color_range = AVCOL_RANGE_MPEG;
    e->colorspace = AVCOL_SPC_BT709;
    e->color_primaries = AVCOL_PRI_BT709;
    e->color_trc = AVCOL_TRC_BT709;
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    e->thread_count = encoderThreads(s.width, s.height, s.expectedSourceFrameRate);
    av_opt_set(e->priv_data, "preset", "veryfast", 0);
    av_opt_set(e->priv_data, "profile", "high", 0);
    // A key frame we ask for is a point a player can start from.
    av_opt_set_int(e->priv_data, "forced-idr", 1, 0);
    if (avcodec_open2(e, codec, nullptr) < 0) return false;
    if (avcodec_parameters_from_context(videoStream_->codecpar, e) < 0) return false;
    videoStream_->time_base = e->time_base;
    picture_->format = e->pix_fmt;
    picture_->width = e->width;
    picture_->height = e->height;
    if (av_frame_get_buffer(picture_, 0) < 0) return false;
    keyIntervalNs_ = std::llround(s.maxKeyFrameIntervalDuration * kNanosecondsPerSecond);
    return true;
  }

  bool addAudioInput(const AudioSettings& s) override {
    if (status_ != WriterStatus::unknown || audioEncoder_) return false;
    if (s.formatID != AudioFormat::kMPEG4AAC || s.sampleRate != std::floor(s.sampleRate) || s.sampleRate < 8000 ||
        s.sampleRate > 96000 || s.channels < 1 || s.channels > 2 || s.bitRate <= 0) {
      return false;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return false;
    audioEncoder_ = avcodec_alloc_context3(codec);
    audioStream_ = avformat_new_stream(format_, nullptr);
    audioFrame_ = av_frame_alloc();
    if (!audioEncoder_ || !audioStream_ || !audioFrame_) return false;
    AVCodecContext* e = audioEncoder_;
    rate_ = static_cast<int>(s.sampleRate);
    e->sample_rate = rate_;
    e->time_base = AVRational{1, rate_};
    e->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&e->ch_layout, s.channels);
    e->bit_rate = s.bitRate;
    e->profile = FF_PROFILE_AAC_LOW;
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(e, codec, nullptr) < 0) return false;
    if (avcodec_parameters_from_context(audioStream_->codecpar, e) < 0) return false;
    audioStream_->time_base = e->time_base;
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, s.channels, e->frame_size > 0 ? e->frame_size : 1024);
    return fifo_ != nullptr && e->frame_size > 0;
  }

  bool startWriting() override {
    if (status_ != WriterStatus::unknown) return false;
    // The edit lists that hide the AAC priming state lengths in the movie's
    // time units: counting in samples (or in the picture's units when there
    // is no sound) keeps the file's length exact.
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "movie_timescale", audioEncoder_ ? rate_ : kVideoTimescale, 0);
    const int r = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (r < 0) return fail(errorOf(r));
    status_ = WriterStatus::writing;
    return true;
  }

  void startSession(MediaTime at) override { startNs_ = at.valid() ? at.nanoseconds() : 0; }

  WriterStatus status() const override { return status_; }
  std::exception_ptr error() const override { return error_; }

  bool readyForMoreMediaData(MediaKind kind) const override {
    if (status_ != WriterStatus::writing) return false;
    return kind == MediaKind::video ? videoEncoder_ && !videoFinished_ : audioEncoder_ && !audioFinished_;
  }

  bool append(MediaKind kind, const Sample& sample) override {
    if (!readyForMoreMediaData(kind)) return false;
    const MediaTime time = sample.presentationTime();
    if (!time.valid()) return fail(problem("The sample has no time."));
    const int64_t ns = time.nanoseconds() - startNs_;
    // Nothing is placed before the timeline's start.
    if (ns < 0) return true;
    return kind == MediaKind::video ? appendPicture(sample, ns) : appendSound(sample, ns);
  }

  void endSession(MediaTime at) override {
    if (at.valid()) endNs_ = at.nanoseconds() - startNs_;
  }

  void markAsFinished(MediaKind kind) override { (kind == MediaKind::video ? videoFinished_ : audioFinished_) = true; }

  void finishWriting() override {
    if (status_ != WriterStatus::writing) return;
    videoFinished_ = audioFinished_ = true;
    if (videoEncoder_ && !flushPictures()) return;
    if (audioEncoder_ && !flushSound()) return;
    int r = av_write_trailer(format_);
    if (r < 0) {
      fail(errorOf(r));
      return;
    }
    avio_flush(io_);
    if (io_->error < 0) {
      fail(errorOf(io_->error));
      return;
    }
    // The recording is the user's work: it is on the disk before we say so.
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      fail(std::make_exception_ptr(PlatformError::posix(errno)));
      return;
    }
    fd_ = -1;
    status_ = WriterStatus::completed;
  }

  void cancelWriting() override {
    if (status_ == WriterStatus::completed) return;
    status_ = WriterStatus::cancelled;
    closeFile();
  }

 private:
  bool fail(std::exception_ptr error) {
    if (!error_) error_ = std::move(error);
    status_ = WriterStatus::failed;
    return false;
  }

  // The file we just made goes again when the writer cannot be made.
  void abandon(const std::filesystem::path& path) {
    release();
    ::unlink(path.c_str());
  }

  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void release() {
    closeFile();
    av_packet_free(&heldPicture_);
    av_frame_free(&picture_);
    av_frame_free(&audioFrame_);
    avcodec_free_context(&videoEncoder_);
    avcodec_free_context(&audioEncoder_);
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    swr_free(&resampler_);
    if (fifo_) av_audio_fifo_free(fifo_);
    fifo_ = nullptr;
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (format_) format_->pb = nullptr;
    avformat_free_context(format_);
    format_ = nullptr;
  }

  // ---- picture ----

  bool appendPicture(const Sample& sample, int64_t ns) {
    const PixelBuffer* image = sample.image.get();
    if (!image || (image->pixelFormat != PixelBuffer::kBGRA && image->pixelFormat != PixelBuffer::kBGRX) ||
        image->width < 1 || image->height < 1 || image->bytesPerRow < static_cast<size_t>(image->width) * 4 ||
        image->bytesPerRow > INT32_MAX || image->size() < image->bytesPerRow * static_cast<size_t>(image->height)) {
      return fail(problem("The frame is not a BGRA picture."));
    }
    int r = av_frame_make_writable(picture_);
    if (r < 0) return fail(errorOf(r));
    if (!draw(*image)) return fail(problem("The frame cannot be scaled."));
    picture_->pts = av_rescale(ns, kVideoTimescale, kNanosecondsPerSecond);
    // A key frame at least every so often in time, however the frames come.
    const bool key = !lastKeyNs_ || ns - *lastKeyNs_ >= keyIntervalNs_ - 1'000'000;
    picture_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (key) lastKeyNs_ = ns;
    if ((r = avcodec_send_frame(videoEncoder_, picture_)) < 0) return fail(errorOf(r));
    return drainPictures();
  }

  // Scales the picture into the output frame, aspect kept, black around it.
  bool draw(const PixelBuffer& image) {
    const int W = picture_->width, H = picture_->height;
    if (image.width == W && image.height == H && image.bytesPerRow % 4 == 0 &&
        reinterpret_cast<uintptr_t>(image.data()) % 4 == 0) {
      // A picture of the track's size, such as a grabbed screen: converted
      // where it lies, in one pass.
      bgrxToYuv420(image.data(), image.bytesPerRow, W, H,
                   Yuv420Planes{picture_->data[0], picture_->data[1], picture_->data[2],
                                static_cast<size_t>(picture_->linesize[0]), static_cast<size_t>(picture_->linesize[1]),
                                static_cast<size_t>(picture_->linesize[2])});
      return true;
    }
    int fw = W, fh = H, x0 = 0, y0 = 0;
    if (static_cast<int64_t>(image.width) * H != static_cast<int64_t>(image.height) * W) {
      const double scale = std::min(static_cast<double>(W) / image.width, static_cast<double>(H) / image.height);
      fw = std::clamp(static_cast<int>(image.width * scale) / 2 * 2, 2, W);
      fh = std::clamp(static_cast<int>(image.height * scale) / 2 * 2, 2, H);
      x0 = (W - fw) / 2 / 2 * 2;
      y0 = (H - fh) / 2 / 2 * 2;
      for (int y = 0; y < H; ++y) std::memset(picture_->data[0] + y * picture_->linesize[0], 16, W);
      for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < H / 2; ++y) std::memset(picture_->data[plane] + y * picture_->linesize[plane], 128, W / 2);
      }
    }
    // The fourth byte is never read: both layouts convert alike.
    const AVPixelFormat from = image.pixelFormat == PixelBuffer::kBGRX ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_BGRA;
    SwsContext* context = sws_getCachedContext(scaler_, image.width, image.height, from, fw, fh, AV_PIX_FMT_YUV420P,
                                               SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!context) return false;
    if (context != scaler_ || scaledFrom_ != std::pair{image.width, image.height} || scaledTo_ != std::pair{fw, fh} ||
        scaledFormat_ != from) {
      // Full-range RGB in, video-range BT.709 out, as the stream is tagged.
      sws_setColorspaceDetails(context, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0,
                               0, 1 << 16, 1 << 16);
      scaler_ = context;
      scaledFrom_ = {image.width, image.height};
      scaledFormat_ = from;
      scaledTo_ = {fw, fh};
    }
    const uint8_t* source[1] = {image.data()};
    const int sourceStride[1] = {static_cast<int>(image.bytesPerRow)};
    uint8_t* target[3] = {picture_->data[0] + y0 * picture_->linesize[0] + x0,
                          picture_->data[1] + y0 / 2 * picture_->linesize[1] + x0 / 2,
                          picture_->data[2] + y0 / 2 * picture_->linesize[2] + x0 / 2};
    return sws_scale(context, source, sourceStride, 0, image.height, target, picture_->linesize) == fh;
  }

  bool drainPictures() {
    AVPacket* packet = av_packet_alloc();
    if (!packet) return fail(errorOf(AVERROR(ENOMEM)));
    bool ok = true;
    for (;;) {
      const int r = avcodec_receive_packet(videoEncoder_, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) {
        ok = fail(errorOf(r));
        break;
      }
      av_packet_rescale_ts(packet, videoEncoder_->time_base, videoStream_->time_base);
      packet->stream_index = videoStream_->index;
      // Each frame lasts until the next one, so a packet is written only
      // when its successor is known; the last one waits for the end time.
      if (heldPicture_) {
        heldPicture_->duration = packet->pts - heldPicture_->pts;
        if (!writeHeldPicture()) {
          ok = false;
          break;
        }
      } else if (!(heldPicture_ = av_packet_alloc())) {
        ok = fail(errorOf(AVERROR(ENOMEM)));
        break;
      }
      av_packet_move_ref(heldPicture_, packet);
    }
    av_packet_free(&packet);
    return ok;
  }

  bool writeHeldPicture() {
    const int r = av_interleaved_write_frame(format_, heldPicture_);
    av_packet_unref(heldPicture_);
    return r < 0 ? fail(errorOf(r)) : true;
  }

  bool flushPictures() {
    int r = avcodec_send_frame(videoEncoder_, nullptr);
    if (r < 0) return fail(errorOf(r));
    if (!drainPictures()) return false;
    if (!heldPicture_ || !heldPicture_->data) return true;
    const AVRational tb = videoStream_->time_base;
    const int64_t frame = av_rescale_q(1, AVRational{1, videoEncoder_->framerate.num}, tb);
    int64_t last = frame;
    if (endNs_) {
      const int64_t end = av_rescale(*endNs_, tb.den, static_cast<int64_t>(tb.num) * kNanosecondsPerSecond);
      if (end > heldPicture_->pts) last = end - heldPicture_->pts;
    }
    heldPicture_->duration = last;
    return writeHeldPicture();
  }

  // ---- sound ----

  bool appendSound(const Sample& sample, int64_t ns) {
    if (!sample.audioFormat || !sample.data) return fail(problem("The audio has no data."));
    const AudioFormat& format = *sample.audioFormat;
    const std::optional<AVSampleFormat> sampleFormat = sampleFormatOf(format);
    if (!sampleFormat) return fail(problem("The audio is not linear PCM of a kind the writer reads."));
    const int channels = static_cast<int>(format.channels);
    const size_t frameBytes = static_cast<size_t>(format.bytesPerFrame) * (format.nonInterleaved() ? channels : 1);
    if (sample.count < 0 || sample.count > INT32_MAX / 2 ||
        sample.data->size() < frameBytes * static_cast<size_t>(sample.count)) {
      return fail(problem("The audio is shorter than its frame count."));
    }
    if (sample.count == 0) return true;
    if (!resamplerFor(format, *sampleFormat)) return false;

    // Where this block belongs on the track, in output samples.
    const int64_t target = av_rescale(ns, rate_, kNanosecondsPerSecond);
    const int64_t reached = encodedSamples_ + av_audio_fifo_size(fifo_) + swr_get_delay(resampler_, rate_);
    if (target - reached > kAudioSlack && !addSilence(target - reached)) return false;

    const uint8_t* input[64] = {};
    const uint8_t* base = sample.data->data();
    if (format.nonInterleaved()) {
      if (channels > 64) return fail(problem("The audio has too many channels."));
      for (int c = 0; c < channels; ++c) input[c] = base + static_cast<size_t>(c) * format.bytesPerFrame * sample.count;
    } else {
      input[0] = base;
    }
    const int capacity = swr_get_out_samples(resampler_, static_cast<int>(sample.count));
    if (capacity < 0) return fail(errorOf(capacity));
    std::vector<float> left(static_cast<size_t>(capacity) + 1), right(left.size());
    uint8_t* output[2] = {reinterpret_cast<uint8_t*>(left.data()), reinterpret_cast<uint8_t*>(right.data())};
    const int made = swr_convert(resampler_, output, capacity, input, static_cast<int>(sample.count));
    if (made < 0) return fail(errorOf(made));
    // Audio that overlaps what the track already holds loses its overlap.
    int skip = 0;
    if (reached - target > kAudioSlack) skip = static_cast<int>(std::min<int64_t>(reached - target, made));
    return queueSound(output, skip, made - skip);
  }

  bool resamplerFor(const AudioFormat& format, AVSampleFormat sampleFormat) {
    if (resampler_ && sameFormat(format, *resampledFormat_)) return true;
    if (resampler_ && !drainResampler()) return false;
    swr_free(&resampler_);
    AVChannelLayout in;
    av_channel_layout_default(&in, static_cast<int>(format.channels));
    int r = swr_alloc_set_opts2(&resampler_, &audioEncoder_->ch_layout, AV_SAMPLE_FMT_FLTP, rate_, &in, sampleFormat,
                                static_cast<int>(std::lround(format.sampleRate)), 0, nullptr);
    av_channel_layout_uninit(&in);
    if (r < 0) return fail(errorOf(r));
    if (format.channels == 1 && audioEncoder_->ch_layout.nb_channels == 2) {
      // A microphone is heard at its own level on both sides, not 3 dB down.
      const double matrix[2] = {1.0, 1.0};
      if ((r = swr_set_matrix(resampler_, matrix, 1)) < 0) return fail(errorOf(r));
    }
    if ((r = swr_init(resampler_)) < 0) return fail(errorOf(r));
    resampledFormat_ = format;
    return true;
  }

  bool drainResampler() {
    const int capacity = swr_get_out_samples(resampler_, 0);
    if (capacity <= 0) return true;
    std::vector<float> left(static_cast<size_t>(capacity)), right(left.size());
    uint8_t* output[2] = {reinterpret_cast<uint8_t*>(left.data()), reinterpret_cast<uint8_t*>(right.data())};
    const int made = swr_convert(resampler_, output, capacity, nullptr, 0);
    if (made < 0) return fail(errorOf(made));
    return queueSound(output, 0, made);
  }

  bool addSilence(int64_t samples) {
    if (!drainResampler()) return false;
    std::vector<float> zeros(4096, 0.0f);
    uint8_t* output[2] = {reinterpret_cast<uint8_t*>(zeros.data()), reinterpret_cast<uint8_t*>(zeros.data())};
    while (samples > 0) {
      const int n = static_cast<int>(std::min<int64_t>(samples, static_cast<int64_t>(zeros.size())));
      if (!queueSound(output, 0, n)) return false;
      samples -= n;
    }
    return true;
  }

  // Puts `count` samples (from `skip` on) into the queue and encodes every
  // whole frame.
  bool queueSound(uint8_t* const planes[2], int skip, int count) {
    if (count <= 0) return true;
    void* from[2] = {planes[0] + sizeof(float) * skip, planes[1] + sizeof(float) * skip};
    if (av_audio_fifo_write(fifo_, from, count) < count) return fail(errorOf(AVERROR(ENOMEM)));
    while (av_audio_fifo_size(fifo_) >= audioEncoder_->frame_size) {
      if (!encodeSound(audioEncoder_->frame_size)) return false;
    }
    return true;
  }

  bool encodeSound(int count) {
    audioFrame_->nb_samples = count;
    audioFrame_->format = AV_SAMPLE_FMT_FLTP;
    audioFrame_->sample_rate = rate_;
    int r = av_channel_layout_copy(&audioFrame_->ch_layout, &audioEncoder_->ch_layout);
    if (r >= 0) r = av_frame_get_buffer(audioFrame_, 0);
    if (r < 0) return fail(errorOf(r));
    if (av_audio_fifo_read(fifo_, reinterpret_cast<void**>(audioFrame_->data), count) < count) {
      av_frame_unref(audioFrame_);
      return fail(errorOf(AVERROR(EIO)));
    }
    audioFrame_->pts = encodedSamples_;
    encodedSamples_ += count;
    r = avcodec_send_frame(audioEncoder_, audioFrame_);
    av_frame_unref(audioFrame_);
    if (r < 0) return fail(errorOf(r));
    return drainSound();
  }

  bool drainSound() {
    AVPacket* packet = av_packet_alloc();
    if (!packet) return fail(errorOf(AVERROR(ENOMEM)));
    bool ok = true;
    for (;;) {
      int r = avcodec_receive_packet(audioEncoder_, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) {
        ok = fail(errorOf(r));
        break;
      }
      av_packet_rescale_ts(packet, audioEncoder_->time_base, audioStream_->time_base);
      packet->stream_index = audioStream_->index;
      r = av_interleaved_write_frame(format_, packet);
      if (r < 0) {
        ok = fail(errorOf(r));
        break;
      }
    }
    av_packet_free(&packet);
    return ok;
  }

  // Encodes what is left up to the end time; sound past it is cut off.
  bool flushSound() {
    if (resampler_ && !drainResampler()) return false;
    int64_t left = av_audio_fifo_size(fifo_);
    if (endNs_) left = std::clamp<int64_t>(av_rescale(*endNs_, rate_, kNanosecondsPerSecond) - encodedSamples_, 0, left);
    while (left > 0) {
      const int n = static_cast<int>(std::min<int64_t>(left, audioEncoder_->frame_size));
      if (!encodeSound(n)) return false;
      left -= n;
    }
    const int r = avcodec_send_frame(audioEncoder_, nullptr);
    if (r < 0) return fail(errorOf(r));
    return drainSound();
  }

  int fd_ = -1;
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  WriterStatus status_ = WriterStatus::unknown;
  std::exception_ptr error_;
  int64_t startNs_ = 0;
  std::optional<int64_t> endNs_;

  AVCodecContext* videoEncoder_ = nullptr;
  AVStream* videoStream_ = nullptr;
  AVFrame* picture_ = nullptr;
  SwsContext* scaler_ = nullptr;
  std::pair<int, int> scaledFrom_{0, 0}, scaledTo_{0, 0};
  AVPixelFormat scaledFormat_ = AV_PIX_FMT_NONE;
  AVPacket* heldPicture_ = nullptr;  // the newest encoded frame, not yet written
  int64_t keyIntervalNs_ = 0;
  std::optional<int64_t> lastKeyNs_;
  bool videoFinished_ = false;

  AVCodecContext* audioEncoder_ = nullptr;
  AVStream* audioStream_ = nullptr;
  AVFrame* audioFrame_ = nullptr;
  SwrContext* resampler_ = nullptr;
  std::optional<AudioFormat> resampledFormat_;
  AVAudioFifo* fifo_ = nullptr;
  int rate_ = 48000;
  int64_t encodedSamples_ = 0;
  bool audioFinished_ = false;
};

}  // namespace

std::unique_ptr<AssetWriter> openFFmpegWriter(const std::filesystem::path& path, FileType type) {
  // "enc.screen", "enc.mic", ...: one encoder thread per track file.
  return std::make_unique<ThreadedWriter>(std::make_unique<FFmpegWriter>(path, type),
                                          "enc." + path.stem().string());
}

}  // namespace nrv::recorder
