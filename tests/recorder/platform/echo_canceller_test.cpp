// The echo canceller on a made-up room: speech from the speakers reaches the
// microphone late and weaker, beside a voice of its own (a sine).
#include "recorder/platform/pulse/echo_canceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/test_support.h"

namespace nrv::recorder {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct SineAndRest {
  double sineAmplitude;  // of the sine at `frequency`
  double restRms;        // of everything else
};

// Splits `x[from, to)` into its sine at `frequency` (least squares) and the
// rest.
SineAndRest split(const std::vector<float>& x, size_t from, size_t to, double frequency) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t i = from; i < to; ++i) {
    const double s = std::sin(2 * kPi * frequency * i / 48000), c = std::cos(2 * kPi * frequency * i / 48000);
    ss += s * s, sc += s * c, cc += c * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double rest = 0;
  for (size_t i = from; i < to; ++i) {
    const double r = x[i] - a * std::sin(2 * kPi * frequency * i / 48000) - b * std::cos(2 * kPi * frequency * i / 48000);
    rest += r * r;
  }
  return {std::hypot(a, b), std::sqrt(rest / static_cast<double>(to - from))};
}

double rmsDb(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(sum / static_cast<double>(to - from) + 1e-30);
}

// Six seconds of speech from the speakers, heard 40 ms late at half
// strength; then two seconds of the user's voice alone (a 440 Hz sine); then
// both at once.
TEST(EchoCanceller, TakesTheSpeakersOutOfTheMicrophoneAndKeepsTheVoice) {
  std::vector<float> speech = nrv::test::clip(
      "espeak-ng --stdout -s 150 'The quarterly numbers look good. Sales grew in every region, and the new "
      "product line sold out twice. Next we look at the plans for the coming year and the teams behind them.' "
      "| ffmpeg -v error -i - -f f32le -ac 1 -ar 48000 -");
  ASSERT_GT(speech.size(), 48000u * 10);
  const size_t second = 48000;
  std::vector<float> played(12 * second, 0.0f);
  for (size_t i = 0; i < played.size(); ++i) {
    if (i < 6 * second || i >= 8 * second) played[i] = speech[i < 6 * second ? i : i - 2 * second];
  }
  const size_t delay = second * 40 / 1000;
  std::vector<float> microphone(played.size());
  for (size_t i = 0; i < microphone.size(); ++i) {
    const float voice = i >= 6 * second ? 0.05f * static_cast<float>(std::sin(2 * kPi * 440 * i / 48000)) : 0.0f;
    microphone[i] = 0.5f * (i >= delay ? played[i - delay] : 0.0f) + voice;
  }

  EchoCanceller canceller;
  std::vector<float> out(microphone.size());
  const size_t frame = EchoCanceller::kFrame;
  for (size_t at = 0; at + frame <= microphone.size(); at += frame) {
    canceller.far(played.data() + at);
    ASSERT_TRUE(canceller.near(microphone.data() + at, out.data() + at, 0));
  }
  // The speakers alone, after three seconds to find the echo's path.
  const double echoDrop = rmsDb(microphone, 3 * second, 6 * second) - rmsDb(out, 3 * second, 6 * second);
  // The voice alone.
  const double voiceChange = rmsDb(out, 6 * second + second / 2, 8 * second) -
                             rmsDb(microphone, 6 * second + second / 2, 8 * second);
  // Both: the canceller holds back part of the voice while the speakers talk.
  const SineAndRest before = split(microphone, 9 * second, 12 * second, 440);
  const SineAndRest after = split(out, 9 * second, 12 * second, 440);
  std::printf("speakers alone: echo %.1f dB weaker; voice alone: %+.1f dB; both: echo %.1f dB weaker, voice %+.1f dB\n",
              echoDrop, voiceChange, 20 * std::log10(before.restRms / after.restRms),
              20 * std::log10(after.sineAmplitude / before.sineAmplitude));
  EXPECT_GE(echoDrop, 15);
  EXPECT_NEAR(voiceChange, 0, 3);
  EXPECT_GE(20 * std::log10(before.restRms / after.restRms), 10);
}

}  // namespace
}  // namespace nrv::recorder
