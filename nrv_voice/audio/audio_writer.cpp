// Writing: AAC-LC in MPEG-4 for ".m4a", float (or 16-bit) PCM otherwise.
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "nrv_voice/audio/audio_ffmpeg.h"
#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/audio/take.h"
#include "nrv_voice/voice_error.h"

namespace nrv::voice {

// One output file: the muxer the extension picks and one mono 48 kHz encoder.
// The AAC encoder takes frames of 1024 samples, so up to 1023 samples wait in
// the staging frame until the next write or `finish`.
class AudioSink {
 public:
  // Where the bytes go: the file at the path, or memory only, to learn
  // whether the file could be made without making it.
  enum class Destination { file, memory };

  AudioSink(const std::filesystem::path& path, bool int16, Destination destination = Destination::file)
      : path_(path), destination_(destination) {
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

  // With `on`, the packets the encoder makes are kept for `mux` instead of
  // written at once: the writer encodes on its own thread and muxes on the
  // caller's, so the muxer's growing index lives with the caller's memory.
  void deferMux(bool on) { deferMux_ = on; }
  std::vector<AVPacket*> takePackets() { return std::exchange(packets_, {}); }
  // Writes and frees the packets in order (all of them, also after a failure).
  void mux(std::vector<AVPacket*> packets) {
    int failed = 0;
    for (AVPacket*& p : packets) {
      if (failed >= 0) failed = av_write_frame(format_, p);
      av_packet_free(&p);
    }
    if (failed < 0) failFFmpeg(path_, failed);
  }

  // Sends what is staged, drains the encoder and completes the file.
  void finish() {
    if (finished_) return;
    finished_ = true;
    mux(takePackets());
    if (staged_ > 0) sendStaged();
    int r = avcodec_send_frame(encoder_, nullptr);
    if (r < 0) failFFmpeg(path_, r);
    drain();
    if ((r = av_write_trailer(format_)) < 0) failFFmpeg(path_, r);
    if ((r = avio_closep(&format_->pb)) < 0) failFFmpeg(path_, r);
  }

 private:
  void open(bool int16) {
    quietFFmpegLog();
    aac_ = path_.extension() == ".m4a";
    int r = avformat_alloc_output_context2(&format_, nullptr, nullptr, path_.c_str());
    if (r < 0) failFFmpeg(path_, r);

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
    if (!codec) failFFmpeg(path_, AVERROR_ENCODER_NOT_FOUND);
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
    if ((r = avcodec_open2(encoder_, codec, nullptr)) < 0) failFFmpeg(path_, r);
    if ((r = avcodec_parameters_from_context(stream_->codecpar, encoder_)) < 0) failFFmpeg(path_, r);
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

    r = destination_ == Destination::memory ? avio_open_dyn_buf(&format_->pb)
                                            : avio_open(&format_->pb, ffmpegFileUrl(path_).c_str(), AVIO_FLAG_WRITE);
    if (r < 0) failFFmpeg(path_, r);
    // The MPEG-4 edit list that hides the encoder's priming and end padding
    // states the length in the movie's time units; at the default 1/1000 s
    // the end of the clear voice would be rounded to a millisecond, so the
    // movie counts in samples and a reader finds the exact length.
    AVDictionary* options = nullptr;
    if (aac_) av_dict_set_int(&options, "movie_timescale", kSampleRate, 0);
    r = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (r < 0) failFFmpeg(path_, r);
  }

  void release() {
    for (AVPacket*& p : packets_) av_packet_free(&p);
    packets_.clear();
    if (format_ && format_->pb && destination_ == Destination::memory) {
      uint8_t* bytes = nullptr;
      avio_close_dyn_buf(format_->pb, &bytes);
      av_free(bytes);
      format_->pb = nullptr;
    } else if (format_ && format_->pb) {
      avio_closep(&format_->pb);
    }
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
    if (r < 0) failFFmpeg(path_, r);
    drain();
  }

  void drain() {
    for (;;) {
      int r = avcodec_receive_packet(encoder_, packet_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) failFFmpeg(path_, r);
      av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      if (deferMux_) {
        AVPacket* kept = av_packet_alloc();
        if (!kept) throw VoiceError::writeFailed();
        av_packet_move_ref(kept, packet_);
        packets_.push_back(kept);
        continue;
      }
      r = av_write_frame(format_, packet_);
      av_packet_unref(packet_);
      if (r < 0) failFFmpeg(path_, r);
    }
  }

  std::filesystem::path path_;
  Destination destination_;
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
  bool deferMux_ = false;
  std::vector<AVPacket*> packets_;  // encoded, not yet muxed
};

namespace {

// Any earlier file goes first; a folder of that name is left alone (and the
// open then fails).
void removeFile(const std::filesystem::path& location) { ::unlink(location.c_str()); }

}  // namespace

void checkAudioOutput(const std::filesystem::path& location) {
  try {
    // The writer's own steps up to the file's header, into memory.
    AudioSink probe(location, false, AudioSink::Destination::memory);
  } catch (const VoiceError&) {
    throw;
  } catch (const std::runtime_error&) {
    throw VoiceError::outputNotWritable(location.extension().string());
  }
}

void writeAudio(std::span<const float> samples, const std::filesystem::path& location, SampleFormat format) {
  removeFile(location);
  AudioSink sink(location, format == SampleFormat::int16);
  for (size_t at = 0; at < samples.size(); at += kAudioBlock) {
    const size_t n = std::min(samples.size() - at, static_cast<size_t>(kAudioBlock));
    sink.write(samples.data() + at, static_cast<int>(n));
  }
  sink.finish();
}

struct AudioWriter::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<float>> chunks;
  std::vector<std::vector<float>> spare;  // encoded chunks' buffers, used again
  std::vector<AVPacket*> packets;          // encoded, for the caller's thread to mux
  bool closing = false;  // no more chunks will come
  bool joined = false;
  std::exception_ptr failure;  // of the encoder thread, thrown once on the caller's
  std::thread encoder;

  ~Queue() {
    for (AVPacket*& p : packets) av_packet_free(&p);
  }

  // The encoder thread: encodes chunks in order until closing and empty, or
  // until encoding fails (the rest is dropped, the failure kept).
  void run(AudioSink& sink) {
    for (;;) {
      std::vector<float> chunk;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return closing || !chunks.empty(); });
        if (chunks.empty()) return;
        chunk = std::move(chunks.front());
        chunks.pop_front();
      }
      changed.notify_all();
      try {
        sink.write(chunk.data(), static_cast<int>(chunk.size()));
        std::vector<AVPacket*> made = sink.takePackets();
        const std::lock_guard<std::mutex> lock(mutex);
        packets.insert(packets.end(), made.begin(), made.end());
        spare.push_back(std::move(chunk));
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex);
        failure = std::current_exception();
        chunks.clear();
        changed.notify_all();
        return;
      }
    }
  }

  // Throws a failure of the encoder thread (once); call with the lock held.
  void rethrow() {
    if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
  }

  // Lets the encoder write what is queued and end; true the first time.
  bool join() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (joined) return false;
      joined = true;
      closing = true;
    }
    changed.notify_all();
    encoder.join();
    return true;
  }
};

AudioWriter::AudioWriter(const std::filesystem::path& path, DiskGuard disk) : path_(path), disk_(std::move(disk)) {
  removeFile(path);
  sink_ = std::make_unique<AudioSink>(path, false);
  sink_->deferMux(true);
  queue_ = std::make_unique<Queue>();
  queue_->encoder = std::thread([this] { queue_->run(*sink_); });
}

AudioWriter::~AudioWriter() {
  try {
    finish();
  } catch (...) {
    // Nobody is left to tell; `finish` is where a caller hears of it.
  }
}

void AudioWriter::muxEncoded() {
  std::vector<AVPacket*> packets;
  {
    const std::lock_guard<std::mutex> lock(queue_->mutex);
    packets.swap(queue_->packets);
  }
  sink_->mux(std::move(packets));
}

void AudioWriter::append(std::span<const float> samples) {
  for (size_t at = 0; at < samples.size(); at += kAudioBlock) {
    const size_t n = std::min(samples.size() - at, static_cast<size_t>(kAudioBlock));
    {
      std::lock_guard<std::mutex> lock(queue_->mutex);
      queue_->rethrow();
    }
    muxEncoded();
    disk_.check(path_);
    {
      std::unique_lock<std::mutex> lock(queue_->mutex);
      queue_->changed.wait(lock, [&] {
        return queue_->failure || queue_->chunks.size() < static_cast<size_t>(kWriterQueue);
      });
      queue_->rethrow();
      if (!queue_->spare.empty()) {
        queue_->chunks.push_back(std::move(queue_->spare.back()));
        queue_->spare.pop_back();
      } else {
        queue_->chunks.emplace_back();
      }
      queue_->chunks.back().assign(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                   samples.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    queue_->changed.notify_all();
  }
}

void AudioWriter::finish() {
  queue_->join();
  sink_->deferMux(false);
  {
    const std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->rethrow();
  }
  muxEncoded();
  sink_->finish();
}

}  // namespace nrv::voice
