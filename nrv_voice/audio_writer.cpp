// Writing: AAC-LC in MPEG-4 for ".m4a", float (or 16-bit) PCM otherwise.
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nrv_voice/audio_ffmpeg.h"
#include "nrv_voice/audio_file.h"
#include "nrv_voice/take.h"
#include "nrv_voice/voice_error.h"

namespace nrv::voice {

// One output file: the muxer the extension picks and one mono 48 kHz encoder.
// The AAC encoder takes frames of 1024 samples, so up to 1023 samples wait in
// the staging frame until the next write or `finish`.
class AudioSink {
 public:
  AudioSink(const std::filesystem::path& url, bool int16) : url_(url) {
    try {
      open(int16);
    } catch (...) {
      release();
      throw;
    }
  }

  // Frees everything; a file not finished stays as far as it got.
  ~AudioSink() { release(); }
  AudioSink(const AudioSink&) = delete;
  AudioSink& operator=(const AudioSink&) = delete;

  // Encodes and writes the samples (PCM: one frame per call, at most
  // kAudioBlock samples).
  void write(const float* samples, int count) {
    while (count > 0) {
      if (staged_ == 0) makeWritable();
      const int n = std::min(count, frameSize_ - staged_);
      stage(samples, n);
      samples += n;
      count -= n;
      if (!aac_ || staged_ == frameSize_) sendStaged();
    }
  }

  // Sends what is staged, drains the encoder and completes the file.
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (staged_ > 0) sendStaged();
    int r = avcodec_send_frame(encoder_, nullptr);
    if (r < 0) ffmpeg::fail(url_, r);
    drain();
    if ((r = av_write_trailer(format_)) < 0) ffmpeg::fail(url_, r);
    if ((r = avio_closep(&format_->pb)) < 0) ffmpeg::fail(url_, r);
  }

 private:
  void open(bool int16) {
    ffmpeg::quietLog();
    aac_ = url_.extension() == ".m4a";
    int r = avformat_alloc_output_context2(&format_, nullptr, nullptr, url_.c_str());
    if (r < 0) ffmpeg::fail(url_, r);

    AVCodecID id = AV_CODEC_ID_AAC;
    if (!aac_) {
      // Little-endian PCM where the container takes it (WAV, CAF ...), else
      // the big-endian kind (AIFF).
      AVCodecID little = int16 ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_PCM_F32LE;
      AVCodecID big = int16 ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_F32BE;
      id = avformat_query_codec(format_->oformat, little, FF_COMPLIANCE_NORMAL) != 1 &&
                   avformat_query_codec(format_->oformat, big, FF_COMPLIANCE_NORMAL) == 1
               ? big
               : little;
    }
    const AVCodec* codec = avcodec_find_encoder(id);
    if (!codec) ffmpeg::fail(url_, AVERROR_ENCODER_NOT_FOUND);
    encoder_ = avcodec_alloc_context3(codec);
    stream_ = avformat_new_stream(format_, nullptr);
    if (!encoder_ || !stream_) throw std::bad_alloc();
    encoder_->sample_rate = kSampleRate;
    encoder_->time_base = AVRational{1, kSampleRate};
    av_channel_layout_default(&encoder_->ch_layout, 1);
    encoder_->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLT;
    if (aac_) {
      encoder_->bit_rate = kAacBitRate;
      encoder_->profile = FF_PROFILE_AAC_LOW;
    }
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((r = avcodec_open2(encoder_, codec, nullptr)) < 0) ffmpeg::fail(url_, r);
    if ((r = avcodec_parameters_from_context(stream_->codecpar, encoder_)) < 0) ffmpeg::fail(url_, r);
    stream_->time_base = encoder_->time_base;

    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) throw VoiceError::writeFailed();
    frame_->format = encoder_->sample_fmt;
    frame_->sample_rate = kSampleRate;
    av_channel_layout_default(&frame_->ch_layout, 1);
    frameSize_ = aac_ ? encoder_->frame_size : kAudioBlock;
    frame_->nb_samples = frameSize_;
    if (frameSize_ <= 0 || av_frame_get_buffer(frame_, 0) < 0) throw VoiceError::writeFailed();

    if ((r = avio_open(&format_->pb, ffmpeg::fileUrl(url_).c_str(), AVIO_FLAG_WRITE)) < 0) ffmpeg::fail(url_, r);
    // The MPEG-4 edit list that hides the encoder's priming and end padding
    // states the length in the movie's time units; at the default 1/1000 s
    // the end of the clear voice would be rounded to a millisecond, so the
    // movie counts in samples and a reader finds the exact length.
    AVDictionary* options = nullptr;
    if (aac_) av_dict_set_int(&options, "movie_timescale", kSampleRate, 0);
    r = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (r < 0) ffmpeg::fail(url_, r);
  }

  void release() {
    if (format_ && format_->pb) avio_closep(&format_->pb);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&encoder_);
    avformat_free_context(format_);
    format_ = nullptr;
  }

  void makeWritable() {
    if (av_frame_make_writable(frame_) < 0) throw VoiceError::writeFailed();
  }

  void stage(const float* samples, int n) {
    if (frame_->format == AV_SAMPLE_FMT_S16) {
      auto* out = reinterpret_cast<int16_t*>(frame_->data[0]) + staged_;
      for (int i = 0; i < n; ++i) {
        const float scaled = std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f);
        out[i] = static_cast<int16_t>(std::lrint(std::isnan(scaled) ? 0.0f : scaled));
      }
    } else {
      std::memcpy(reinterpret_cast<float*>(frame_->data[0]) + staged_, samples, sizeof(float) * n);
    }
    staged_ += n;
  }

  void sendStaged() {
    frame_->nb_samples = staged_;
    frame_->pts = written_;
    written_ += staged_;
    staged_ = 0;
    int r = avcodec_send_frame(encoder_, frame_);
    if (r < 0) ffmpeg::fail(url_, r);
    drain();
  }

  void drain() {
    for (;;) {
      int r = avcodec_receive_packet(encoder_, packet_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) ffmpeg::fail(url_, r);
      av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      r = av_write_frame(format_, packet_);
      av_packet_unref(packet_);
      if (r < 0) ffmpeg::fail(url_, r);
    }
  }

  std::filesystem::path url_;
  bool aac_ = false;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;  // the staging buffer
  AVPacket* packet_ = nullptr;
  int frameSize_ = 0;
  int staged_ = 0;
  int64_t written_ = 0;  // samples sent to the encoder
  bool finished_ = false;
};

namespace {

// Any earlier file goes first; a folder of that name is left alone (and the
// open then fails).
void removeFile(const std::filesystem::path& location) { ::unlink(location.c_str()); }

}  // namespace

void writeAudio(std::span<const float> samples, const std::filesystem::path& location, SampleFormat format) {
  removeFile(location);
  AudioSink sink(location, format == SampleFormat::int16);
  for (size_t at = 0; at < samples.size(); at += kAudioBlock) {
    const size_t n = std::min(samples.size() - at, static_cast<size_t>(kAudioBlock));
    sink.write(samples.data() + at, static_cast<int>(n));
  }
  sink.finish();
}

AudioWriter::AudioWriter(const std::filesystem::path& url, DiskGuard disk) : url_(url), disk_(std::move(disk)) {
  removeFile(url);
  sink_ = std::make_unique<AudioSink>(url, false);
}

AudioWriter::~AudioWriter() {
  try {
    finish();
  } catch (...) {
    // Nobody is left to tell; `finish` is where a caller hears of it.
  }
}

void AudioWriter::append(std::span<const float> samples) {
  for (size_t at = 0; at < samples.size(); at += kAudioBlock) {
    const size_t n = std::min(samples.size() - at, static_cast<size_t>(kAudioBlock));
    disk_.check(url_);
    sink_->write(samples.data() + at, static_cast<int>(n));
  }
}

void AudioWriter::finish() { sink_->finish(); }

}  // namespace nrv::voice
