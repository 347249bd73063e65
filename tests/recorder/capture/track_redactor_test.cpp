/*
 * Checks that TrackRedactor replaces camera pictures with black and microphone audio with silence
 * while keeping the size, format, sample count and timing of the input. The replacement must fit
 * the track in place of the original, and the original sample must stay unchanged. Input that
 * cannot be replaced faithfully has to raise a writerFailed error whose message tells a content
 * problem from a missing time.
 */
#include "recorder/capture/track_redactor.h"

#include <gtest/gtest.h>

#include <functional>

#include "recorder/capture/recorder_error.h"

namespace nrv::recorder {
namespace {

// Only RecorderError is caught; another exception type leaves the helper and fails the test
// through GoogleTest. ADD_FAILURE does not throw, so a missing error is recorded and the caller's
// later checks still run.
void expectWriterFailed(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const RecorderError& e) {
    EXPECT_EQ(e.code(), RecorderErrorCode::writerFailed);
    EXPECT_EQ(e.message(), message);
  }
}

Sample frame(int width, int height, MediaTime time) {
  auto image = PixelBuffer::make(width, height);
  // Every byte is 0x7f, alpha included, so a picture passed through unchanged is neither black nor
  // opaque and fails isOpaqueBlack.
  image->bytes.assign(image->bytes.size(), 0x7f);
  Sample sample = videoSample(image, time, MediaTime{1, 30});
  // The decode time is set explicitly so that a test can tell whether it was carried over along
  // with the presentation time.
  sample.timing[0].decode = time;
  return sample;
}

// Rows are stepped by bytesPerRow and only width pixels are read, so padding at the end of a row
// does not affect the answer. Alpha must be 255, because all-zero pixels would be transparent.
bool isOpaqueBlack(const PixelBuffer& image) {
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* row = image.bytes.data() + static_cast<size_t>(y) * image.bytesPerRow;
    for (int x = 0; x < image.width; ++x) {
      if (row[4 * x] || row[4 * x + 1] || row[4 * x + 2] || row[4 * x + 3] != 255) return false;
    }
  }
  return true;
}

TEST(TrackRedactor, BlackPictureOfTheFrameSizeAndTimes) {
  TrackRedactor redactor;
  Sample big = frame(1920, 1080, MediaTime{1001, 30000});
  Sample black = redactor.blackVideo(big);
  ASSERT_TRUE(black.image);
  EXPECT_EQ(black.image->width, 1920);
  EXPECT_EQ(black.image->height, 1080);
  EXPECT_EQ(black.image->pixelFormat, PixelBuffer::kBGRA);
  EXPECT_TRUE(isOpaqueBlack(*black.image));
  EXPECT_EQ(black.count, 1);
  ASSERT_EQ(black.timing.size(), 1u);
  EXPECT_EQ(black.timing[0].presentation.value, 1001);
  EXPECT_EQ(black.timing[0].presentation.timescale, 30000);
  EXPECT_EQ(black.timing[0].duration.value, 1);
  EXPECT_EQ(black.timing[0].decode.value, 1001);
  EXPECT_EQ(big.image->bytes[0], 0x7f);  // the original is untouched

  // The picture is kept while the size stays, re-made when it changes.
  auto cached = redactor.black();
  // Same size but a later time: the picture is reused, so the new time has to live in the returned
  // sample and not in the picture.
  redactor.blackVideo(frame(1920, 1080, MediaTime{2002, 30000}));
  EXPECT_EQ(redactor.black(), cached);
  Sample small = redactor.blackVideo(frame(1280, 720, MediaTime{3003, 30000}));
  EXPECT_NE(redactor.black(), cached);
  EXPECT_EQ(small.image->width, 1280);
  EXPECT_EQ(small.image->height, 720);
  EXPECT_TRUE(isOpaqueBlack(*small.image));
}

TEST(TrackRedactor, PicturesThatCannotBeHidden) {
  TrackRedactor redactor;
  Sample other = frame(4, 4, MediaTime{0, 30});
  // The pixel format is changed on a copy of the buffer; size and timing stay valid, which leaves
  // the format as the only reason to refuse.
  auto yuv = std::make_shared<PixelBuffer>(*other.image);
  yuv->pixelFormat = 0x34323076;  // '420v'
  other.image = yuv;
  expectWriterFailed([&] { redactor.blackVideo(other); }, "Cannot hide the camera picture.");
  Sample audio = audioSample(AudioFormat::float32(48000, 1), std::vector<uint8_t>(16), MediaTime{0, 48000});
  expectWriterFailed([&] { redactor.blackVideo(audio); }, "Cannot hide the camera picture.");
  Sample untimed = frame(4, 4, MediaTime{0, 30});
  // The picture itself could be hidden here. Only its time is missing, hence the different
  // message.
  untimed.timing.clear();
  expectWriterFailed([&] { redactor.blackVideo(untimed); }, "Cannot align the camera picture.");
}

TEST(TrackRedactor, SilenceKeepsFormatCountAndTiming) {
  TrackRedactor redactor;
  for (AudioFormat format : {AudioFormat::int16(48000, 2), AudioFormat::float32(48000, 1),
                             AudioFormat::float32Planar(44100, 2)}) {
    Sample sample = audioSample(format, std::vector<uint8_t>(960, 0x55), MediaTime{480, 48000});
    // A second timing entry shows that the whole list is kept and not just its first element.
    sample.timing.push_back(sample.timing[0]);
    Sample silent = redactor.silentAudio(sample);
    EXPECT_EQ(silent.count, sample.count);
    ASSERT_TRUE(silent.data);
    // Zero bytes mean silence in signed integer and float PCM, interleaved or planar, so one
    // expectation serves all three formats.
    EXPECT_EQ(*silent.data, std::vector<uint8_t>(960, 0));
    EXPECT_EQ(silent.audioFormat->flags, format.flags);
    EXPECT_EQ(silent.audioFormat->sampleRate, format.sampleRate);
    ASSERT_EQ(silent.timing.size(), 2u);
    EXPECT_EQ(silent.timing[0].presentation.value, 480);
    EXPECT_EQ(silent.timing[0].duration.timescale, sample.timing[0].duration.timescale);
    EXPECT_EQ((*sample.data)[0], 0x55);
  }
}

TEST(TrackRedactor, AudioThatCannotBeMuted) {
  TrackRedactor redactor;
  AudioFormat aac = AudioFormat::float32(48000, 1);
  aac.formatID = AudioFormat::kMPEG4AAC;
  // No flags with 8 bits means unsigned samples, whose silence lies at the midpoint 128; filling
  // with zeros would give a full negative level. Compressed AAC is refused too, since zeroed bytes
  // are not an encoded silence.
  AudioFormat unsigned8{48000, AudioFormat::kLinearPCM, 0, 1, 1, 8};
  for (const AudioFormat& format : {aac, unsigned8}) {
    Sample sample = audioSample(format, std::vector<uint8_t>(64), MediaTime{0, 48000});
    expectWriterFailed([&] { redactor.silentAudio(sample); }, "Cannot mute the microphone.");
  }
  expectWriterFailed([&] { redactor.silentAudio(frame(2, 2, MediaTime{0, 30})); }, "Cannot mute the microphone.");
  Sample untimed = audioSample(AudioFormat::int16(48000, 1), std::vector<uint8_t>(64), MediaTime{0, 48000});
  untimed.timing.clear();
  expectWriterFailed([&] { redactor.silentAudio(untimed); }, "Cannot align microphone audio.");
}

}  // namespace
}  // namespace nrv::recorder
