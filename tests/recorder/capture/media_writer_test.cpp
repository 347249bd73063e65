/*
 * Checks MediaWriter in two ways: its rules against a fake platform writer that records what it is
 * given, and whole files encoded through FFmpeg and read back with libavformat and libavcodec.
 * Samples carry a host time from the capture side, while append() gets the session time
 * separately; the session time decides whether a sample is accepted and how it is stamped, so the
 * host times used here are arbitrary. The file tests call finish() before they read a recording
 * back, and those that send many samples wait for the encoder to have room.
 */
#include "recorder/capture/media_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "recorder/capture/recorder_error.h"
#include "recorder/platform/ffmpeg/ffmpeg_writer.h"
#include "tests/recorder/support/recording_writer.h"
#include "tests/test_support.h"

namespace nrv::recorder {
namespace {

using nrv::test::TempDir;

// ---- samples ----

std::shared_ptr<PixelBuffer> picture(int width, int height, uint8_t grey) {
  auto image = PixelBuffer::make(width, height);
  for (size_t i = 0; i < image->bytes.size(); i += 4) {
    image->bytes[i] = image->bytes[i + 1] = image->bytes[i + 2] = grey;
    image->bytes[i + 3] = 255;
  }
  return image;
}

// A frame as a capture device stamps it: host time, its own duration.
Sample frame(double host, int width = 64, int height = 48, uint8_t grey = 128) {
  // The device's duration of 1/60 s differs from the 1/30 s of the writers under test, so a
  // duration kept by mistake would show up in the restamping test.
  return videoSample(picture(width, height, grey), MediaTime::fromSeconds(host, 1'000'000'000), MediaTime{1, 60});
}

// `frames` of 48 kHz float32 audio at host time `host`, a 1 kHz tone in every
// channel (interleaved) or in each channel's buffer (planar).
Sample sound(double host, int frames, uint32_t channels = 1, bool planar = false, float level = 0.5f) {
  const AudioFormat format =
      planar ? AudioFormat::float32Planar(48000, channels) : AudioFormat::float32(48000, channels);
  std::vector<float> values(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    // One period is 48 samples, so 480 frames hold ten whole periods and buffers of that length
    // join without a jump in the tone.
    const float v = level * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 48000.0));
    // With two channels of 480 frames, the second channel starts at index 480 when planar;
    // interleaved, frame i sits at 2i and 2i + 1.
    for (uint32_t c = 0; c < channels; ++c) values[planar ? c * frames + i : i * channels + c] = v;
  }
  std::vector<uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return audioSample(format, std::move(bytes), MediaTime::fromSeconds(host, 48000));
}

// Returns the error so that a test can check both code and message. Exceptions of unrelated types
// pass through. When nothing is thrown the test is marked as failed, but an error is still
// returned, so the later checks run.
template <typename F>
RecorderError recorderErrorOf(F&& f) {
  try {
    f();
  } catch (const RecorderError& e) {
    return e;
  }
  ADD_FAILURE() << "no RecorderError";
  return RecorderError(RecorderErrorCode::writerFailed, "");
}

// ---- a platform writer that records what it is given ----

using nrv::test::WriterRecord;

// The record is shared with the platform writers made by the factory, so a test can switch
// readiness or failures while a MediaWriter is in use and inspect the samples afterwards. Two
// MediaWriters built from one Fake share one record.
struct Fake {
  std::shared_ptr<WriterRecord> state = std::make_shared<WriterRecord>();
  AssetWriterFactory factory() { return nrv::test::recordingWriters(state); }
  std::vector<double> times(MediaKind kind) const { return state->times(kind); }
};

// ---- pure rules ----

TEST(CappedSize, KeepsTheAspectWithEvenSidesOfAtLeastTwo) {
  struct Case {
    double w, h, cap;
    int cw, ch;
  };
  // The longer side is held to the cap, then both sides are rounded down to even numbers. 5120 x
  // 2880 scales by 0.75; 1080 x 1921 scales by 1920 / 1921 to a width of about 1079.4, which
  // becomes 1078. A side that would reach 0 becomes 2.
  for (const Case& c : {Case{5120, 2880, 3840, 3840, 2160}, Case{1281, 721, 1920, 1280, 720}, Case{1, 1, 1920, 2, 2},
                        Case{1920, 1080, 3840, 1920, 1080}, Case{1080, 1921, 1920, 1078, 1920}}) {
    EXPECT_EQ(cappedSize(c.w, c.h, c.cap), std::make_pair(c.cw, c.ch)) << c.w << "x" << c.h;
  }
}

// The bit rate is the pixel rate divided by six, with a floor of two million: 640 x 480 at 30
// gives 1,536,000 and is raised, 1920 x 1080 at 30 gives 10,368,000, and 3840 x 2160 at 60 gives
// 82,944,000 without being capped.
TEST(VideoSettings, BitRateGrowsWithThePixelRateAboveTwelveMillion) {
  EXPECT_EQ(videoSettings(1920, 1080, 30).averageBitRate, 10'368'000);
  EXPECT_EQ(videoSettings(640, 480, 30).averageBitRate, 2'000'000);
  const VideoSettings s = videoSettings(3840, 2160, 60);
  EXPECT_EQ(s.averageBitRate, 3840LL * 2160 * 60 / 6);
  EXPECT_FALSE(s.allowFrameReordering);
  EXPECT_EQ(s.expectedSourceFrameRate, 60);
  EXPECT_EQ(s.maxKeyFrameIntervalDuration, 2);
  EXPECT_TRUE(s.highProfileAutoLevel);
  EXPECT_TRUE(s.resizeAspect);
  const AudioSettings a = audioSettings();
  EXPECT_EQ(a.formatID, AudioFormat::kMPEG4AAC);
  EXPECT_EQ(a.sampleRate, 48000);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.bitRate, 128000);
}

// ---- the writer's rules, on the fake platform writer ----

TEST(MediaWriterRules, DuplicateLateAndTooDenseSamplesAreDropped) {
  Fake fake;
  MediaWriter writer("screen.mp4", 64, 48, 30, true, fake.factory());
  EXPECT_EQ(fake.state->sessionStart->nanoseconds(), 0);
  EXPECT_TRUE(writer.append(frame(100.0), false, 0.0));
  EXPECT_FALSE(writer.append(frame(100.5), false, 0.0));    // same session time
  EXPECT_TRUE(writer.append(frame(100.6), false, 0.033));   // about 1/30 later
  // At 30 frames a second the gap may be slightly under 1/30 s: 33 ms passes, 32 ms does not. It
  // is measured from the last accepted frame, so 0.0664 is compared with 0.033, not with the
  // dropped 0.065.
  EXPECT_FALSE(writer.append(frame(100.7), false, 0.065));  // 32 ms later: too dense
  EXPECT_FALSE(writer.append(frame(100.8), false, 0.02));   // backwards
  EXPECT_TRUE(writer.append(frame(100.9), false, 0.0664));
  // Each track keeps its own order: audio at an earlier time is fine.
  EXPECT_TRUE(writer.append(sound(100.0, 480, 2), true, 0.01));
  EXPECT_FALSE(writer.append(sound(100.0, 480, 2), true, 0.01));
  EXPECT_TRUE(writer.hasVideo());
  EXPECT_TRUE(writer.hasAudio());
  EXPECT_EQ(fake.times(MediaKind::video), (std::vector<double>{0.0, 0.033, 0.0664}));
  EXPECT_EQ(fake.times(MediaKind::audio), (std::vector<double>{0.01}));
}

TEST(MediaWriterRules, SamplesAreRestampedToTheirSessionTime) {
  Fake fake;
  MediaWriter writer("screen.mp4", 64, 48, 30, true, fake.factory());
  Sample decoded = frame(1000.25);
  // Decode time lies 50 ms before presentation, and the shift to session time must keep that
  // distance: 2.5 - 0.05 = 2.45 s. The audio's second entry keeps its 10 ms offset in the same way
  // and ends at 3.01 s.
  decoded.timing[0].decode = MediaTime::fromSeconds(1000.2, 1'000'000'000);
  ASSERT_TRUE(writer.append(decoded, false, 2.5));
  Sample audio = sound(1000.0, 960);
  audio.timing.push_back({MediaTime{1, 48000}, MediaTime::fromSeconds(1000.01, 48000), MediaTime::invalid()});
  ASSERT_TRUE(writer.append(audio, true, 3.0));

  const SampleTiming& v = fake.state->appended[0].second.timing[0];
  EXPECT_EQ(v.presentation.nanoseconds(), 2'500'000'000);
  EXPECT_EQ(v.decode.nanoseconds(), 2'450'000'000);
  EXPECT_EQ(v.duration.value, 1);  // one frame at the writer's rate, whatever the device said
  EXPECT_EQ(v.duration.timescale, 30);
  const std::vector<SampleTiming>& a = fake.state->appended[1].second.timing;
  EXPECT_EQ(a[0].presentation.nanoseconds(), 3'000'000'000);
  EXPECT_EQ(a[1].presentation.nanoseconds(), 3'010'000'000);
  EXPECT_EQ(a[0].duration.timescale, 48000);  // audio keeps its durations
  // An invalid decode time stays invalid instead of being shifted into a number.
  EXPECT_FALSE(a[0].decode.valid());

  Sample untimed = frame(0);
  untimed.timing.clear();
  EXPECT_EQ(recorderErrorOf([&] { writer.append(untimed, false, 4.0); }).message(),
            "Cannot align the recording tracks.");
}

TEST(MediaWriterRules, MissingInputsAndBusyInputsDropTheSample) {
  Fake fake;
  MediaWriter audioOnly("mic.m4a", std::nullopt, std::nullopt, 30, true, fake.factory());
  EXPECT_FALSE(audioOnly.append(frame(1), false, 0.0));
  MediaWriter videoOnly("camera.mp4", 64, 48, 30, false, fake.factory());
  EXPECT_FALSE(videoOnly.append(sound(1, 480), true, 0.0));

  fake.state->ready = false;
  EXPECT_FALSE(videoOnly.append(frame(1), false, 0.5));
  fake.state->ready = true;
  EXPECT_TRUE(videoOnly.append(frame(1), false, 0.5));  // the dropped one left no trace
  EXPECT_FALSE(audioOnly.hasVideo());
  EXPECT_FALSE(audioOnly.hasAudio());
}

TEST(MediaWriterRules, TheMicrophoneFileStartsWithSilenceUpToItsFirstSample) {
  Fake fake;
  MediaWriter writer("mic.m4a", std::nullopt, std::nullopt, 30, true, fake.factory());
  ASSERT_TRUE(writer.append(sound(50.0, 480), true, 2.0));
  // One call to append() adds two samples: 2.0 s * 48000 = 96,000 frames of silence at time 0,
  // with four bytes each for mono float, then the sample itself at 2.0 s.
  ASSERT_EQ(fake.state->appended.size(), 2u);
  const Sample& silence = fake.state->appended[0].second;
  EXPECT_EQ(silence.count, 96000);
  EXPECT_EQ(silence.data->size(), 96000u * 4);
  EXPECT_EQ(silence.presentationTime().nanoseconds(), 0);
  EXPECT_TRUE(std::all_of(silence.data->begin(), silence.data->end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(fake.times(MediaKind::audio), (std::vector<double>{0.0, 2.0}));
  EXPECT_TRUE(writer.append(sound(50.01, 480), true, 2.01));  // only the first one
  EXPECT_EQ(fake.state->appended.size(), 3u);

  Fake atZero;
  MediaWriter second("mic.m4a", std::nullopt, std::nullopt, 30, true, atZero.factory());
  ASSERT_TRUE(second.append(sound(50.0, 480), true, 0.0));
  EXPECT_EQ(atZero.times(MediaKind::audio), (std::vector<double>{0.0}));

  // A file with a picture gets no silence block.
  Fake withVideo;
  MediaWriter screen("screen.mp4", 64, 48, 30, true, withVideo.factory());
  ASSERT_TRUE(screen.append(sound(50.0, 480), true, 2.0));
  EXPECT_EQ(withVideo.times(MediaKind::audio), (std::vector<double>{2.0}));

  // When the input is busy the sample goes with its silence.
  Fake busy;
  busy.state->ready = false;
  MediaWriter late("mic.m4a", std::nullopt, std::nullopt, 30, true, busy.factory());
  EXPECT_FALSE(late.append(sound(50.0, 480), true, 1.0));
  EXPECT_TRUE(busy.state->appended.empty());
}

TEST(MediaWriterRules, LeadingSilenceIsAtMost32MiB) {
  // 48 kHz stereo in two buffers: 8 bytes a frame, so 4,194,304 frames fit.
  const Sample planar = sound(0, 16, 2, true);
  // 4,194,304 frames are about 87.4 s. One frame more is refused, and so is an infinite length,
  // which could not be turned into a frame count.
  const Sample longest = MediaWriter::leadingSilence(planar, 4194304.0 / 48000);
  EXPECT_EQ(longest.count, 4194304);
  EXPECT_EQ(longest.data->size(), 32u * 1024 * 1024);
  const RecorderError tooLong = recorderErrorOf([&] { MediaWriter::leadingSilence(planar, 4194305.0 / 48000); });
  EXPECT_EQ(tooLong.code(), RecorderErrorCode::sourceGone);
  EXPECT_EQ(tooLong.message(), "Microphone audio did not arrive in time.");
  EXPECT_EQ(recorderErrorOf([&] { MediaWriter::leadingSilence(planar, INFINITY); }).code(),
            RecorderErrorCode::sourceGone);
  // A length of zero still gives one frame, so the block is not empty; append() adds no block for
  // a first sample at 0.
  EXPECT_EQ(MediaWriter::leadingSilence(planar, 0).count, 1);

  Sample compressed = sound(0, 16);
  compressed.audioFormat->formatID = AudioFormat::kMPEG4AAC;
  // Zero bytes are silence only in uncompressed audio, and a picture has no audio format, so both
  // are refused.
  for (const Sample& bad : {compressed, frame(0)}) {
    const RecorderError e = recorderErrorOf([&] { MediaWriter::leadingSilence(bad, 1); });
    EXPECT_EQ(e.code(), RecorderErrorCode::writerFailed);
    EXPECT_EQ(e.message(), "Cannot align microphone audio.");
  }
  // Through append: the late first sample of a microphone fails the recording.
  Fake fake;
  MediaWriter writer("mic.m4a", std::nullopt, std::nullopt, 30, true, fake.factory());
  // 90 s would need 4,320,000 frames, more than the 4,194,304 that fit.
  EXPECT_EQ(recorderErrorOf([&] { writer.append(planar, true, 90.0); }).code(), RecorderErrorCode::sourceGone);
}

TEST(MediaWriterRules, CreationFailures) {
  struct Case {
    const char* name;
    void (*arrange)(WriterRecord&);
    const char* message;
  };
  const Case cases[] = {
      {"video refused", [](WriterRecord& s) { s.refuseVideoInput = true; }, "Cannot create the video track."},
      {"audio refused", [](WriterRecord& s) { s.refuseAudioInput = true; }, "Cannot create the audio track."},
      {"start fails", [](WriterRecord& s) { s.startFails = true; }, "Cannot save the recording."},
      {"start fails with a reason",
       [](WriterRecord& s) {
         s.startFails = true;
         // A reason stored by the platform writer wins over the general message: error number 28
         // is reported as lack of space.
         s.error = std::make_exception_ptr(PlatformError::posix(28));
       },
       "There is not enough space to save the recording."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Fake fake;
    // The record is arranged before the writer is built, since the tracks are created and writing
    // starts inside the constructor. When the constructor throws there is no object left to clean
    // up, so it must itself cancel the platform writer and delete the file that was made.
    c.arrange(*fake.state);
    const std::filesystem::path path = dir / "screen.mp4";
    // The platform writer makes the file; a failed writer takes it away again.
    auto factory = [&](const std::filesystem::path& p, FileType type) {
      nrv::test::writeFile(p, "");
      return fake.factory()(p, type);
    };
    try {
      MediaWriter writer(path, 64, 48, 30, true, factory);
      ADD_FAILURE() << c.name;
    } catch (...) {
      const RecorderError e = mappedError(std::current_exception());
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
    EXPECT_TRUE(fake.state->cancelled) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
}

TEST(MediaWriterRules, AFailedAppendFailsTheFile) {
  Fake fake;
  MediaWriter writer("camera.mp4", 64, 48, 30, false, fake.factory());
  // The first failure is reported with the append message. Later appends fail on the writer's
  // state alone, and once a platform error is stored, that error is thrown instead of the general
  // one. A frame that failed does not count as video.
  fake.state->failFromAppend = 0;
  EXPECT_EQ(recorderErrorOf([&] { writer.append(frame(1), false, 0); }).message(), "Cannot save a recording frame.");
  // Once failed, every append fails before looking at the sample.
  const RecorderError next = recorderErrorOf([&] { writer.append(frame(2), false, 1); });
  EXPECT_EQ(next.code(), RecorderErrorCode::writerFailed);
  EXPECT_EQ(next.message(), "Could not save the recording.");
  fake.state->error = std::make_exception_ptr(PlatformError::posix(28));
  EXPECT_THROW(writer.append(frame(3), false, 2), PlatformError);
  EXPECT_FALSE(writer.hasVideo());
}

TEST(MediaWriterRules, FinishRepeatsTheLastFrameUpToTheEnd) {
  struct Case {
    double end;
    std::vector<double> times;
  };
  // The repeat goes one frame before the end, but at least one frame after the last picture, and
  // only if that is before the end. End 12.0 gives 11.967. For 10.05 that would be 10.017, too
  // close to 10.0, so it moves to 10.033. For 10.03 the earliest place, 10.033, is past the end
  // and nothing is added.
  for (const Case& c : {Case{12.0, {10.0, 12.0 - 1.0 / 30}}, Case{10.05, {10.0, 10.0 + 1.0 / 30}}, Case{10.03, {10.0}}}) {
    Fake fake;
    MediaWriter writer("screen.mp4", 64, 48, 30, false, fake.factory());
    ASSERT_TRUE(writer.append(frame(500.0), false, 10.0));
    writer.finish(c.end);
    const std::vector<double> times = fake.times(MediaKind::video);
    ASSERT_EQ(times.size(), c.times.size()) << c.end;
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], c.times[i], 1e-9) << c.end;
    EXPECT_EQ(fake.state->sessionEnd->nanoseconds(), std::llround(c.end * 1e9)) << c.end;
    EXPECT_EQ(fake.state->status, WriterStatus::completed);
  }
}

TEST(MediaWriterRules, FinishFailures) {
  Fake fake;
  MediaWriter writer("mic.m4a", std::nullopt, std::nullopt, 30, true, fake.factory());
  fake.state->finishFails = true;
  EXPECT_EQ(recorderErrorOf([&] { writer.finish(1); }).message(), "Cannot finish saving the recording.");

  // A repeat the busy input will not take.
  Fake busy;
  MediaWriter screen("screen.mp4", 64, 48, 30, false, busy.factory());
  ASSERT_TRUE(screen.append(frame(1), false, 0));
  busy.state->status = WriterStatus::failed;  // the wait for readiness ends at once
  busy.state->ready = false;
  busy.state->error = std::make_exception_ptr(PlatformError::posix(5));
  EXPECT_THROW(screen.finish(1), PlatformError);
  // The second writer shares the record, so it has to be writing and ready again before that
  // writer can take its frame; then both are switched off for finish().
  busy.state->status = WriterStatus::writing;
  MediaWriter other("camera.mp4", 64, 48, 30, false, busy.factory());
  busy.state->ready = true;
  ASSERT_TRUE(other.append(frame(1), false, 0));
  busy.state->ready = false;
  busy.state->status = WriterStatus::completed;  // not writing: no 5 s wait
  EXPECT_EQ(recorderErrorOf([&] { other.finish(1); }).message(), "Cannot finish the final recording frame.");
}

// ---- real files through FFmpeg, read back with libavformat ----

struct Track {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int profile = 0;
  int width = 0, height = 0;
  int sampleRate = 0, channels = 0;
  double duration = 0;  // seconds, from the stream's own header
  int packets = 0;
  std::vector<double> keyTimes;
  std::vector<double> times;
  bool reordered = false;  // a packet shown before one decoded earlier
};

struct Media {
  double duration = 0;
  std::map<AVMediaType, Track> tracks;
  std::string format;
};

// Reads the headers first, then walks the packets without decoding them. Times are converted to
// seconds through each stream's time base. If the file does not open, the test is marked as failed
// and an empty Media comes back.
Media readMedia(const std::filesystem::path& path) {
  Media media;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return media;
  }
  avformat_find_stream_info(format, nullptr);
  media.duration = format->duration / static_cast<double>(AV_TIME_BASE);
  media.format = format->iformat->name;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* s = format->streams[i];
    Track& t = media.tracks[s->codecpar->codec_type];
    t.codec = s->codecpar->codec_id;
    t.profile = s->codecpar->profile;
    t.width = s->codecpar->width;
    t.height = s->codecpar->height;
    t.sampleRate = s->codecpar->sample_rate;
    t.channels = s->codecpar->ch_layout.nb_channels;
    t.duration = s->duration * av_q2d(s->time_base);
  }
  AVPacket* packet = av_packet_alloc();
  std::map<int, int64_t> lastPts;
  while (av_read_frame(format, packet) >= 0) {
    const AVStream* s = format->streams[packet->stream_index];
    Track& t = media.tracks[s->codecpar->codec_type];
    ++t.packets;
    const double time = packet->pts * av_q2d(s->time_base);
    t.times.push_back(time);
    if (packet->flags & AV_PKT_FLAG_KEY) t.keyTimes.push_back(time);
    // Packets are stored in decode order, so a presentation time lower than that of the previous
    // packet in the same stream means that frames were reordered.
    if (lastPts.contains(packet->stream_index) && packet->pts < lastPts[packet->stream_index]) t.reordered = true;
    lastPts[packet->stream_index] = packet->pts;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return media;
}

// Decodes the first stream of `type`: audio as the left channel's samples,
// video as the luma rows of the first picture.
struct Decoded {
  std::vector<float> left;
  std::vector<uint8_t> luma;
  int width = 0, height = 0;
};

// Sends the packets of one stream to its decoder and drains the output after each one. For audio
// it gathers the first channel in full; for video it keeps the first picture and ignores the rest,
// though they are still decoded.
Decoded decode(const std::filesystem::path& path, AVMediaType type) {
  Decoded out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(format, nullptr);
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format, type, -1, -1, &codec, 0);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, format->streams[index]->codecpar);
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto take = [&] {
    while (avcodec_receive_frame(decoder, frame) >= 0) {
      if (type == AVMEDIA_TYPE_AUDIO) {
        const auto* data = reinterpret_cast<const float*>(frame->data[0]);  // aac decodes to planar float
        out.left.insert(out.left.end(), data, data + frame->nb_samples);
      } else if (out.luma.empty()) {
        out.width = frame->width;
        out.height = frame->height;
        // Copied row by row because a decoded row can be padded beyond the picture's width; luma
        // ends up packed, so pixel (x, y) is at y * width + x.
        for (int y = 0; y < frame->height; ++y) {
          const uint8_t* row = frame->data[0] + y * frame->linesize[0];
          out.luma.insert(out.luma.end(), row, row + frame->width);
        }
      }
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) {
      avcodec_send_packet(decoder, packet);
      take();
    }
    av_packet_unref(packet);
  }
  // A null packet tells the decoder that the input has ended; without it the frames it still holds
  // back would be lost.
  avcodec_send_packet(decoder, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return out;
}

// Divides by the length asked for, so samples past the end of a short recording count as silence
// and lower the result.
double rmsOf(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// The FFmpeg writer encodes on a thread of its own and takes only a few
// samples ahead, as a real-time writer does: a test that feeds it faster than
// real time waits until it takes more.
bool appendWhenReady(MediaWriter& writer, const Sample& sample, bool audio, double sessionTime) {
  const MediaKind kind = audio ? MediaKind::audio : MediaKind::video;
  // Gives up after 5000 sleeps of 1 ms, roughly five seconds. If the writer is still busy then,
  // append() drops the sample and returns false, which fails the caller's assertion.
  for (int i = 0; i < 5000 && !writer.writer().readyForMoreMediaData(kind); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return writer.append(sample, audio, sessionTime);
}

TEST(MediaWriterFiles, ScreenFileWithSystemAudio) {
  TempDir dir;
  const auto path = dir / "screen.mp4";
  {
    MediaWriter writer(path, 64, 48, 30, true, openFFmpegWriter);
    // 12 frames at 30 fps and 0.4 s of stereo sound in 10 ms buffers, the
    // sound starting 0.1 s in.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(appendWhenReady(writer, frame(700 + i / 30.0, 64, 48, i * 20), false, i / 30.0));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(appendWhenReady(writer, sound(700 + i / 100.0, 480, 2, true), true, 0.1 + i / 100.0));
    writer.finish(0.5);
    EXPECT_TRUE(writer.hasVideo());
    EXPECT_TRUE(writer.hasAudio());
  }
  const Media media = readMedia(path);
  EXPECT_NE(media.format.find("mp4"), std::string::npos);
  EXPECT_NEAR(media.duration, 0.5, 0.002);
  const Track& video = media.tracks.at(AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(video.codec, AV_CODEC_ID_H264);
  EXPECT_EQ(video.profile, FF_PROFILE_H264_HIGH);
  EXPECT_EQ(video.width, 64);
  EXPECT_EQ(video.height, 48);
  // The last frame (at 11/30 s) is repeated at 0.5 - 1/30 and lasts to 0.5.
  EXPECT_EQ(video.packets, 13);
  EXPECT_NEAR(video.times.back(), 0.5 - 1.0 / 30, 1e-4);
  EXPECT_NEAR(video.duration, 0.5, 1e-3);
  EXPECT_FALSE(video.reordered);
  const Track& audio = media.tracks.at(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio.codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(audio.sampleRate, 48000);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_NEAR(audio.duration, 0.5, 0.001);

  // The sound sits on the timeline where it was stamped: silence before 0.1 s.
  const Decoded sound = decode(path, AVMEDIA_TYPE_AUDIO);
  // 0.5 s at 48 kHz is 24,000 samples, and the sound starts at sample 4800. The windows stay clear
  // of that edge and of the end because AAC smears a sudden start. A sine of amplitude 0.5 has an
  // RMS of 0.5 / sqrt(2), about 0.354.
  ASSERT_GE(sound.left.size(), 24000u);
  EXPECT_LT(rmsOf(sound.left, 0, 4300), 0.01);
  EXPECT_NEAR(rmsOf(sound.left, 6000, 22000), 0.5 / std::sqrt(2.0), 0.05);
}

TEST(MediaWriterFiles, AKeyFrameEveryTwoSecondsOfTime) {
  // Counted in time, not in frames: a sparse picture (a still screen) gets its
  // key frame on the first frame two seconds after the last one.
  struct Case {
    const char* name;
    double step;  // seconds between frames
    int frames;
    double end;
    std::vector<double> keys;
  };
  // At 0.3 s steps the first frame at or after 2.0 s is at 2.1 s, and the next key frame is due
  // from 4.1 s, so it falls on 4.2 s. Counted as 60 frames instead, the 15 sparse ones would hold
  // a single key frame.
  for (const Case& c : {Case{"30 fps", 1.0 / 30, 135, 4.6, {0, 2, 4}}, Case{"a frame every 0.3 s", 0.3, 15, 4.5, {0, 2.1, 4.2}}}) {
    TempDir dir;
    const auto path = dir / "camera.mp4";
    MediaWriter writer(path, 64, 48, 30, false, openFFmpegWriter);
    for (int i = 0; i < c.frames; ++i) ASSERT_TRUE(appendWhenReady(writer, frame(9 + i * c.step), false, i * c.step));
    writer.finish(c.end);
    // finish() has to leave a complete file, since the writer still exists while the file is read.
    const Track video = readMedia(path).tracks.at(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.packets, c.frames + 1) << c.name;  // and the repeat at the end
    EXPECT_NEAR(video.times.back(), c.end - 1.0 / 30, 1e-4) << c.name;
    ASSERT_EQ(video.keyTimes.size(), c.keys.size()) << c.name;
    for (size_t i = 0; i < c.keys.size(); ++i) EXPECT_NEAR(video.keyTimes[i], c.keys[i], 1e-4) << c.name;
  }
}

TEST(MediaWriterFiles, MicrophoneFileStartsAtZeroAndEndsAtTheEnd) {
  TempDir dir;
  const auto path = dir / "mic.m4a";
  {
    MediaWriter writer(path, std::nullopt, std::nullopt, 30, true, openFFmpegWriter);
    // 25 buffers of 10 ms fill 0.25 s to 0.5 s. The gap before them is 12,000 samples, so the
    // quiet window below ends 1000 samples short of the sound.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(appendWhenReady(writer, sound(40 + i * 0.01, 480), true, 0.25 + i * 0.01));
    writer.finish(0.5);
  }
  const Media media = readMedia(path);
  EXPECT_EQ(media.format.find("mp4") != std::string::npos || media.format.find("m4a") != std::string::npos, true);
  EXPECT_FALSE(media.tracks.contains(AVMEDIA_TYPE_VIDEO));
  const Track& audio = media.tracks.at(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio.codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(audio.sampleRate, 48000);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_NEAR(media.duration, 0.5, 0.001);

  const Decoded sound = decode(path, AVMEDIA_TYPE_AUDIO);
  // A mono microphone is heard at its own level, silence until 0.25 s.
  EXPECT_LT(rmsOf(sound.left, 0, 11000), 0.01);
  EXPECT_NEAR(rmsOf(sound.left, 13000, 23000), 0.5 / std::sqrt(2.0), 0.05);
}

TEST(MediaWriterFiles, AFrameOfAnotherShapeIsFittedWithBlackAround) {
  TempDir dir;
  const auto path = dir / "screen.mp4";
  {
    MediaWriter writer(path, 64, 48, 30, false, openFFmpegWriter);
    ASSERT_TRUE(writer.append(frame(1, 32, 48, 255), false, 0));  // half as wide: bars left and right
    writer.finish(0.1);
  }
  const Decoded picture = decode(path, AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(picture.width, 64);
  ASSERT_EQ(picture.height, 48);
  const auto at = [&](int x, int y) { return static_cast<int>(picture.luma[y * 64 + x]); };
  // The 32 pixel wide picture keeps its size and sits at x = 16 to 47, so 4 and 60 fall in the
  // bars and 32 in the picture. In video range black is near 16 and white near 235; the limits
  // leave room for coding loss.
  EXPECT_LT(at(4, 24), 40);
  EXPECT_LT(at(60, 24), 40);
  EXPECT_GT(at(32, 24), 200);
}

TEST(MediaWriterFiles, NothingThereIsOverwrittenOrFollowed) {
  TempDir dir;
  const auto existing = dir / "camera.mp4";
  nrv::test::writeFile(existing, "earlier take");
  const auto target = dir / "elsewhere";
  nrv::test::writeFile(target, "someone's file");
  const auto link = dir / "screen.mp4";
  std::filesystem::create_symlink(target, link);

  // The constructor deletes its file when creation fails, but here it did not make the file, so
  // both the earlier take and the link must survive. Opening through the link would have written
  // to the file it points to.
  for (const auto& path : {existing, link}) {
    try {
      MediaWriter writer(path, 64, 48, 30, false, openFFmpegWriter);
      ADD_FAILURE() << path;
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.kind(), PlatformErrorKind::systemCall);
      EXPECT_EQ(mappedError(e).code(), RecorderErrorCode::writerFailed);
    }
  }
  EXPECT_EQ(nrv::test::readFile(existing), "earlier take");
  EXPECT_EQ(nrv::test::readFile(target), "someone's file");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(MediaWriterFiles, CancelStopsTheFileWhereItIs) {
  TempDir dir;
  const auto path = dir / "camera.mp4";
  MediaWriter writer(path, 64, 48, 30, false, openFFmpegWriter);
  ASSERT_TRUE(writer.append(frame(1), false, 0));
  writer.writer().cancelWriting();
  // After a cancel append() returns false, whereas after a failure it throws.
  EXPECT_FALSE(writer.append(frame(2), false, 1));
  EXPECT_EQ(writer.writer().status(), WriterStatus::cancelled);
  EXPECT_TRUE(std::filesystem::exists(path));  // the caller deletes what it owns
}

TEST(MediaWriterFiles, OddSizesAreRefused) {
  TempDir dir;
  const auto path = dir / "camera.mp4";
  // H.264 in its common 4:2:0 form stores colour at half size in both directions, so sides must be
  // even; cappedSize() gives such sides. The refusal must also leave no file.
  const RecorderError e = recorderErrorOf([&] { MediaWriter writer(path, 63, 48, 30, false, openFFmpegWriter); });
  EXPECT_EQ(e.message(), "Cannot create the video track.");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace nrv::recorder
