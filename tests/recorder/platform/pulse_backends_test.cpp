// The PulseAudio backends on a private sound server: the microphone's
// capture session, the system's sound and the echo-cancelled microphone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "recorder/platform/host_clock.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/pulse/pulse_microphones.h"
#include "recorder/platform/pulse/pulse_record_stream.h"
#include "recorder/platform/pulse/pulse_system_audio.h"
#include "recorder/platform/pulse/pulse_voice_route.h"
#include "tests/recorder/support/recorder_clock.h"
#include "tests/recorder/support/sound_room.h"
#include "tests/recorder/support/test_servers.h"

namespace nrv::test {
namespace {

using namespace nrv::recorder;

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// What a shell command writes to its standard output.
std::string outputOf(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// What the backends received, kept under a lock.
struct Received {
  std::mutex mutex;
  std::vector<Sample> samples;
  std::vector<double> hosts;
  std::vector<double> arrivals;
  std::vector<std::exception_ptr> failures;

  SampleSink sink() {
    return [this](Sample sample, double host) {
      std::lock_guard lock(mutex);
      samples.push_back(std::move(sample));
      hosts.push_back(host);
      arrivals.push_back(hostSeconds());
    };
  }
  FailureSink failed() {
    return [this](std::exception_ptr error) {
      std::lock_guard lock(mutex);
      failures.push_back(error);
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  size_t failureCount() {
    std::lock_guard lock(mutex);
    return failures.size();
  }
  // Waits up to `seconds` for `n` samples.
  bool waitFor(size_t n, double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.01) {
      if (count() >= n) return true;
      sleepFor(0.01);
    }
    return false;
  }
  // The first channel of every sample, one after the other.
  std::vector<float> firstChannel() {
    std::lock_guard lock(mutex);
    std::vector<float> out;
    for (const Sample& s : samples) {
      const auto* f = reinterpret_cast<const float*>(s.data->data());
      for (int64_t i = 0; i < s.count; ++i) out.push_back(f[i * s.audioFormat->channels]);
    }
    return out;
  }
};

// Upward zero crossings per second: a sine's frequency.
double frequencyOf(const std::vector<float>& x) {
  int crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) crossings += x[i - 1] < 0 && x[i] >= 0;
  return x.empty() ? 0 : crossings * 48000.0 / static_cast<double>(x.size());
}

double rmsOf(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

long platformCode(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PlatformError& e) {
    return e.code();
  } catch (...) {
    return 0;
  }
}

// Stamps follow one another without gaps or overlaps beyond `tolerance`
// seconds; the count of blocks that do not.
int discontinuities(const Received& r, double tolerance) {
  int jumps = 0;
  for (size_t i = 1; i < r.samples.size(); ++i) {
    const double expected = r.hosts[i - 1] + static_cast<double>(r.samples[i - 1].count) / 48000;
    jumps += std::fabs(r.hosts[i] - expected) > tolerance;
  }
  return jumps;
}

class PulseBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sound_.address().empty()) GTEST_SKIP() << "no pulseaudio";
    setenv("PULSE_SERVER", sound_.address().c_str(), 1);
  }
  SoundServer sound_;
};

TEST_F(PulseBackends, MicrophoneRecordsItsSourceInTenMillisecondBlocksOnTheHostClock) {
  SoundRoom room(sound_);
  ASSERT_TRUE(room.ready());
  PulseMicrophones microphones;
  Received received;
  std::unique_ptr<CaptureSession> session = microphones.open("room-mic", received.failed());
  EXPECT_FALSE(session->addVideoOutput(30, received.sink()));
  ASSERT_TRUE(session->addAudioOutput(received.sink()));
  const double started = hostSeconds();
  session->start();
  ASSERT_TRUE(session->running());
  sleepFor(1.0);
  session->stop();
  const double stopped = hostSeconds();
  const size_t delivered = received.count();
  sleepFor(0.1);
  EXPECT_EQ(received.count(), delivered) << "a block after stop";
  ASSERT_GT(delivered, 50u);

  // The room's microphone has the two channels of its sink.
  const AudioFormat format = *received.samples[0].audioFormat;
  EXPECT_EQ(format.sampleRate, 48000);
  EXPECT_EQ(format.channels, 2u);
  EXPECT_TRUE(format.isFloat());
  std::vector<int64_t> counts;
  int64_t frames = 0;
  for (const Sample& s : received.samples) {
    counts.push_back(s.count);
    frames += s.count;
    EXPECT_NEAR(s.presentationTime().seconds(), received.hosts[&s - received.samples.data()], 1.0 / 48000);
  }
  std::nth_element(counts.begin(), counts.begin() + counts.size() / 2, counts.end());
  EXPECT_EQ(counts[counts.size() / 2], 480);
  // The blocks cover their own stamps, which lie while the session ran (the
  // stamps come from the server's estimate of its latency, a few
  // milliseconds).
  const double first = received.hosts.front();
  const double end = received.hosts.back() + received.samples.back().durationSeconds();
  EXPECT_GE(first, started - test::kAudioToleranceSeconds);
  EXPECT_LE(end, stopped + test::kAudioToleranceSeconds);
  EXPECT_NEAR(static_cast<double>(frames) / 48000, end - first, test::kAudioToleranceSeconds);
  EXPECT_LE(discontinuities(received, 0.002), 1);
  // Each block arrives soon after its last frame was recorded, as far as
  // the server's estimate of its latency tells (a few milliseconds).
  std::vector<double> ages;
  for (size_t i = 0; i < received.samples.size(); ++i) {
    ages.push_back(received.arrivals[i] - received.hosts[i] - received.samples[i].durationSeconds());
  }
  std::nth_element(ages.begin(), ages.begin() + ages.size() / 2, ages.end());
  EXPECT_GT(ages[ages.size() / 2], -0.015);
  EXPECT_LT(ages[ages.size() / 2], 0.06);
  EXPECT_NEAR(frequencyOf(received.firstChannel()), 440, 10);
}

TEST_F(PulseBackends, AMicrophoneThatGoesAwayEndsItsSessionOnce) {
  SoundRoom room(sound_);
  ASSERT_TRUE(room.ready());
  PulseMicrophones microphones;
  Received received;
  std::unique_ptr<CaptureSession> session = microphones.open("room-mic", received.failed());
  ASSERT_TRUE(session->addAudioOutput(received.sink()));
  session->start();
  ASSERT_TRUE(received.waitFor(10, 3));
  ASSERT_EQ(room.pactl({"unload-module", std::to_string(room.microphoneModule())}), 0);
  for (int i = 0; i < 300 && received.failureCount() == 0; ++i) sleepFor(0.01);
  sleepFor(0.2);
  // No error: the device went away.
  ASSERT_EQ(received.failureCount(), 1u);
  EXPECT_EQ(received.failures[0], nullptr);
  EXPECT_FALSE(session->running());
  session->stop();
  session->stop();
}

TEST_F(PulseBackends, AnUnknownMicrophoneIsNotConnected) {
  PulseMicrophones microphones;
  try {
    microphones.open("no-such-source", nullptr);
    FAIL() << "opened";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), platform::kCaptureDeviceNotConnected);
  }
}

TEST_F(PulseBackends, SystemAudioRecordsWhatTheDefaultSinkPlaysUntilItGoes) {
  SoundRoom room(sound_);
  ASSERT_TRUE(room.ready());
  const int desk = room.load("module-null-sink", "sink_name=desk");
  ASSERT_GE(desk, 0);
  ASSERT_GE(room.load("module-sine", "sink=desk frequency=1000"), 0);
  ASSERT_EQ(room.pactl({"set-default-sink", "desk"}), 0);

  PulseSystemAudio systemAudio;
  Received received;
  std::unique_ptr<SystemAudioStream> stream = systemAudio.start(received.sink(), received.failed());
  // The sink takes up to one of its idle blocks to notice the new stream.
  ASSERT_TRUE(received.waitFor(1, 3));
  const size_t from = received.count();
  ASSERT_TRUE(received.waitFor(from + 50, 3));
  {
    std::lock_guard lock(received.mutex);
    const AudioFormat format = *received.samples.back().audioFormat;
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.channels, 2u);
    EXPECT_FALSE(format.nonInterleaved());
    received.samples.erase(received.samples.begin(), received.samples.begin() + static_cast<long>(from));
    received.hosts.erase(received.hosts.begin(), received.hosts.begin() + static_cast<long>(from));
  }
  const std::vector<float> heard = received.firstChannel();
  EXPECT_NEAR(frequencyOf(heard), 1000, 20);
  EXPECT_GT(rmsOf(heard), 0.1);
  EXPECT_LE(discontinuities(received, 0.002), 1);
  EXPECT_EQ(received.failureCount(), 0u);

  ASSERT_EQ(room.pactl({"unload-module", std::to_string(desk)}), 0);
  for (int i = 0; i < 300 && received.failureCount() == 0; ++i) sleepFor(0.01);
  sleepFor(0.1);
  ASSERT_EQ(received.failureCount(), 1u);
  EXPECT_EQ(platformCode(received.failures[0]), platform::kCaptureDeviceGone);
  stream->stop();
}

TEST(PulseBlockStamps, BlocksFollowOneAnotherAndTheClock) {
  struct Case {
    const char* name;
    std::vector<double> measured;  // for blocks of 480 frames (10 ms)
    std::vector<double> stamps;
  };
  const Case cases[] = {
      {"on time", {100.00, 100.01, 100.02}, {100.00, 100.01, 100.02}},
      // At first the stamps follow the mean of the measured offsets: a block
      // read 4 ms late among three moves them by a third of that.
      {"jitter", {100.00, 100.014, 100.02}, {100.00, 100.012, 100.021333}},
      // One measurement 30 ms off (a stale latency) is ignored.
      {"stale", {100.00, 100.04, 100.02}, {100.00, 100.01, 100.02}},
  };
  for (const Case& c : cases) {
    BlockStamps stamps(48000);
    for (size_t i = 0; i < c.measured.size(); ++i) {
      EXPECT_NEAR(stamps.next(c.measured[i], 480), c.stamps[i], 1e-4) << c.name << " block " << i;
    }
  }
  // After 20 s of stamps on time, the latency wanders 10 ms late for five
  // seconds and back: the stamps move by little.
  {
    BlockStamps stamps(48000);
    double largest = 0;
    for (int i = 0; i < 3500; ++i) {
      const double late = i >= 2000 && i < 2500 ? 0.010 : 0;
      largest = std::max(largest, stamps.next(100.0 + i * 0.01 + late, 480) - (100.0 + i * 0.01));
    }
    EXPECT_LT(largest, 0.0025);
    EXPECT_GT(largest, 0.0015);
  }
  // A microphone whose clock runs 100 ppm slow for ten minutes: the stamps
  // follow the host clock within 3 ms.
  {
    BlockStamps stamps(48000);
    double stamp = 0, measured = 0;
    for (int i = 0; i < 60000; ++i) {
      measured = 100.0 + i * 0.01 * (1 + 1e-4);
      stamp = stamps.next(measured, 480);
    }
    EXPECT_NEAR(stamp, measured, 0.003);
  }
  // Three seconds of measurements 100 ms on: the stamps start over there.
  BlockStamps stamps(48000);
  stamps.next(100.0, 480);
  for (int i = 1; i < 300; ++i) EXPECT_NEAR(stamps.next(100.1 + i * 0.01, 480), 100.0 + i * 0.01, 1e-9) << i;
  EXPECT_NEAR(stamps.next(103.1, 480), 103.1, 1e-9);
  EXPECT_NEAR(stamps.next(103.11, 480), 103.11, 1e-9);
}

// Blocks that are not whole frames leave samples kept back from one block
// to the next; the frames' stamps still follow the blocks' at once, so a
// stream whose stamps start over (a jump of 0.6 s) moves its frames there
// and then, not whenever the kept samples next run out.
TEST(PulseVoiceFrames, FramesFollowTheBlocksStamps) {
  TenMillisecondFrames frames;
  std::vector<std::pair<float, double>> out;  // first sample, stamp
  auto feed = [&](size_t count, double host, float first) {
    std::vector<float> block(count * 2);
    for (size_t i = 0; i < count; ++i) {
      block[i * 2] = first + static_cast<float>(i);
      block[i * 2 + 1] = -1;  // the second channel is dropped
    }
    frames.add(block.data(), count, 2, host);
    frames.drain([&](const float* frame, double stamp) { out.emplace_back(frame[0], stamp); });
  };
  feed(485, 100.0, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, 0.0f);
  EXPECT_DOUBLE_EQ(out[0].second, 100.0);
  feed(485, 100.0 + 485 / 48000.0, 485);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].first, 480.0f);
  EXPECT_NEAR(out[1].second, 100.01, 1e-9);
  // The stream starts over 0.6 s later: the 10 frames kept back come just
  // before the new block.
  feed(485, 100.6, 970);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].first, 960.0f);
  EXPECT_NEAR(out[2].second, 100.6 - 10 / 48000.0, 1e-9);
}

TEST(PulseSpeakers, WhatPlaysIntoTheRoom) {
  struct Case {
    const char* name;
    PulseSinkFacts sink;
    bool speakers;
  };
  const Case cases[] = {
      {"null sink", {.name = "speakers"}, true},
      {"built-in speakers port", {.activePort = "analog-output-speaker"}, true},
      {"headphones port by type", {.activePort = "analog-output-lineout", .activePortIsHeadphones = true}, false},
      {"headphones port by name", {.activePort = "analog-output-headphones"}, false},
      {"headset port by name", {.activePort = "Headset-Output"}, false},
      {"bluetooth", {.bus = "bluetooth"}, false},
      {"usb headset", {.bus = "usb", .formFactor = "headset"}, false},
      {"usb speakers", {.bus = "usb", .formFactor = "speaker"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(playsIntoTheRoom(c.sink), c.speakers) << c.name;
}

TEST_F(PulseBackends, SpeakersPlayingFollowsTheDefaultSink) {
  SoundRoom room(sound_);
  PulseVoiceRoute route;
  ASSERT_EQ(room.pactl({"set-default-sink", "speakers"}), 0);
  EXPECT_TRUE(route.speakersPlaying());
  ASSERT_GE(room.load("module-null-sink", "sink_name=phones sink_properties=device.form_factor=headphone"), 0);
  ASSERT_EQ(room.pactl({"set-default-sink", "phones"}), 0);
  EXPECT_FALSE(route.speakersPlaying());
  ASSERT_GE(room.load("module-null-sink", "sink_name=earbuds sink_properties=device.bus=bluetooth"), 0);
  ASSERT_EQ(room.pactl({"set-default-sink", "earbuds"}), 0);
  EXPECT_FALSE(route.speakersPlaying());
  // Any doubt counts as speakers.
  setenv("PULSE_SERVER", "unix:/nonexistent/nrv-test/native", 1);
  EXPECT_TRUE(PulseVoiceRoute(std::chrono::milliseconds(300)).speakersPlaying());
}

// The source index of every recording stream, from pactl.
std::vector<std::string> recordedSources(const std::string& address) {
  std::vector<std::string> names;
  const std::string sources = outputOf("PULSE_SERVER='" + address + "' pactl list short sources");
  const std::string outputs = outputOf("PULSE_SERVER='" + address + "' pactl list short source-outputs");
  // "index<TAB>source index<TAB>..." for outputs, "index<TAB>name<TAB>..." for sources.
  std::istringstream lines(outputs);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, source;
    fields >> index >> source;
    std::istringstream all(sources);
    for (std::string s; std::getline(all, s);) {
      std::istringstream f(s);
      std::string i, name;
      f >> i >> name;
      if (i == source) names.push_back(name);
    }
  }
  return names;
}

TEST_F(PulseBackends, EchoCancelledMicrophoneDeliversMonoFramesAndFollowsTheDefaultSink) {
  SoundRoom room(sound_);
  ASSERT_TRUE(room.ready());
  ASSERT_EQ(room.pactl({"set-default-sink", "speakers"}), 0);
  PulseVoiceRoute route;
  Received received;
  std::unique_ptr<VoiceInput> input = route.start("room-mic", received.sink(), received.failed());
  ASSERT_TRUE(received.waitFor(50, 3));
  {
    std::lock_guard lock(received.mutex);
    for (const Sample& s : received.samples) {
      ASSERT_EQ(s.count, 480);
      ASSERT_EQ(s.audioFormat->channels, 1u);
      ASSERT_EQ(s.audioFormat->sampleRate, 48000);
    }
  }
  EXPECT_LE(discontinuities(received, 0.002), 1);
  auto sources = recordedSources(sound_.address());
  EXPECT_EQ(std::count(sources.begin(), sources.end(), "speakers.monitor"), 2);  // the room's keeper and the far end

  // A new default sink: the far end moves to its monitor.
  ASSERT_GE(room.load("module-null-sink", "sink_name=desk"), 0);
  ASSERT_EQ(room.pactl({"set-default-sink", "desk"}), 0);
  for (int i = 0; i < 200 && std::count(sources.begin(), sources.end(), "desk.monitor") == 0; ++i) {
    sleepFor(0.01);
    sources = recordedSources(sound_.address());
  }
  EXPECT_EQ(std::count(sources.begin(), sources.end(), "desk.monitor"), 1);
  EXPECT_EQ(std::count(sources.begin(), sources.end(), "speakers.monitor"), 1);

  // The microphone goes: one failure.
  ASSERT_EQ(room.pactl({"unload-module", std::to_string(room.microphoneModule())}), 0);
  for (int i = 0; i < 300 && received.failureCount() == 0; ++i) sleepFor(0.01);
  sleepFor(0.1);
  ASSERT_EQ(received.failureCount(), 1u);
  EXPECT_EQ(received.failures[0], nullptr);
  input->stop();
  input->stop();
}

TEST_F(PulseBackends, EchoCancellationThatCannotStartSaysWhy) {
  PulseVoiceRoute route;
  const auto failure = [&](const std::string& uid) -> std::string {
    try {
      route.start(uid, [](Sample, double) {}, nullptr);
      return "started";
    } catch (const PlatformError& error) {
      return error.description();
    }
  };
  EXPECT_EQ(failure("no-such-source"), "That microphone is no longer connected.");
  // Without any sink there is no far end.
  const std::string module =
      outputOf("PULSE_SERVER='" + sound_.address() + "' pactl list short modules | awk '/sink_name=speakers/ {print $1}'");
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(runQuiet({"/usr/bin/pactl", "unload-module", module.substr(0, module.find('\n'))},
                     {{"PULSE_SERVER", sound_.address()}}),
            0);
  EXPECT_EQ(failure("microphone"), "Echo cancellation could not start.");
}

}  // namespace
}  // namespace nrv::test
