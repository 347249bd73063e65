// The PulseAudio backends on a private sound server: the microphone's
// capture session, the system's sound and the echo-cancelled microphone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "recorder/platform/block_stamps.h"
#include "recorder/platform/host_clock.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/pulse/pulse_microphones.h"
#include "recorder/platform/pulse/pulse_record_stream.h"
#include "recorder/platform/pulse/pulse_system_audio.h"
#include "recorder/platform/pulse/pulse_voice_route.h"
#include "tests/recorder/support/recorder_clock.h"
#include "tests/recorder/support/sound_room.h"
#include "tests/recorder/support/test_servers.h"
#include "tests/test_support.h"

namespace nrv::test {
namespace {

using namespace nrv::recorder;

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// What pactl lists of `what` ("sources", "modules", ...) on the server at
// `address`, one line each.
std::string listed(const std::string& address, const std::string& what) {
  return runProcess({"/usr/bin/pactl", "list", "short", what}, "", {{"PULSE_SERVER", address}}).out;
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

// Upward zero crossings per second of sound: a sine's frequency. Runs of
// exact zeros are left out: a server that misses a cycle on a busy machine
// hands out a quantum of silence.
double frequencyOf(const std::vector<float>& x) {
  int crossings = 0;
  size_t sounding = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    crossings += x[i - 1] < 0 && x[i] >= 0;
    sounding += x[i] != 0 || x[i - 1] != 0;
  }
  return sounding == 0 ? 0 : crossings * 48000.0 / static_cast<double>(sounding);
}

double rmsOf(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

std::optional<PlatformErrorKind> platformKind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PlatformError& e) {
    return e.kind();
  } catch (...) {
    return std::nullopt;
  }
}

// Stamps follow one another without gaps or overlaps beyond `tolerance`
// seconds, once the stream has settled (its first 0.5 s, while the server's
// first timings come in); the count of blocks that do not.
int discontinuities(const Received& r, double tolerance) {
  int jumps = 0;
  for (size_t i = 51; i < r.samples.size(); ++i) {
    const double expected = r.hosts[i - 1] + static_cast<double>(r.samples[i - 1].count) / 48000;
    jumps += std::fabs(r.hosts[i] - expected) > tolerance;
  }
  return jumps;
}

// The jumps allowed in a second of sound: one, where the server's timing
// estimate is corrected, and one for each block a starved server may drop
// (the stamps after it go on at the right time).
int allowedJumps() { return 1 + test::droppedBlocksAllowed(); }

// Each test runs on pulseaudio and on PipeWire's pipewire-pulse.
class PulseBackends : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override {
    if (sound_.address().empty()) GTEST_SKIP() << "no " << soundServerName(GetParam());
    setenv("PULSE_SERVER", sound_.address().c_str(), 1);
  }
  SoundServer sound_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Servers, PulseBackends,
                         ::testing::Values(SoundServer::Kind::pulseaudio, SoundServer::Kind::pipewire),
                         [](const auto& info) { return soundServerName(info.param); });

TEST_P(PulseBackends, MicrophoneRecordsItsSourceInTenMillisecondBlocksOnTheHostClock) {
  SoundRoom room(sound_);
  ASSERT_TRUE(room.ready());
  PulseMicrophones microphones;
  Received received;
  std::unique_ptr<CaptureSession> session = microphones.open("room-mic", received.failed());
  EXPECT_FALSE(session->addVideoOutput(30, received.sink()));
  ASSERT_TRUE(session->addAudioOutput(received.sink()));
  session->start();
  // The sound flows once the stream runs (on PipeWire some 100 ms after
  // it was asked for).
  const double started = hostSeconds();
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
  // A server starved of processor time may drop a block of ours: the stamps
  // then go on at the right time and the frames fall short of them. On
  // pipewire-pulse the stream's first timing updates may also place it up to
  // ~35 ms later than its first blocks were placed (2 of 8 one-second runs
  // on an idle machine): until four updates are in the newest one wins.
  const double settling = GetParam() == SoundServer::Kind::pipewire ? 0.040 : 0;
  const double lost =
      (test::pressed() ? test::kPressedAudioShortfallSeconds : test::kAudioToleranceSeconds) + settling;
  EXPECT_LE(static_cast<double>(frames) / 48000, end - first + test::kAudioToleranceSeconds);
  EXPECT_GE(static_cast<double>(frames) / 48000, end - first - lost);
  EXPECT_LE(discontinuities(received, 0.002), allowedJumps());
  // Each block arrives soon after its last frame was recorded, as far as
  // the server's estimate of its latency tells (a few milliseconds).
  std::vector<double> ages;
  for (size_t i = 0; i < received.samples.size(); ++i) {
    ages.push_back(received.arrivals[i] - received.hosts[i] - received.samples[i].durationSeconds());
  }
  std::nth_element(ages.begin(), ages.begin() + ages.size() / 2, ages.end());
  EXPECT_GT(ages[ages.size() / 2], -0.015);
  // PipeWire hands frames over 30 to 40 ms after it recorded them.
  EXPECT_LT(ages[ages.size() / 2], 0.1);
  EXPECT_NEAR(frequencyOf(received.firstChannel()), 440, 10);
}

TEST_P(PulseBackends, AMicrophoneThatGoesAwayEndsItsSessionOnce) {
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

TEST_P(PulseBackends, AnUnknownMicrophoneIsNotConnected) {
  PulseMicrophones microphones;
  try {
    microphones.open("no-such-source", nullptr);
    FAIL() << "opened";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.kind(), PlatformErrorKind::deviceNotConnected);
  }
}

TEST_P(PulseBackends, SystemAudioRecordsWhatTheDefaultSinkPlaysUntilItGoes) {
  SoundRoom room(sound_);
  ASSERT_TRUE(room.ready());
  const int desk = room.load("module-null-sink", "sink_name=desk");
  ASSERT_GE(desk, 0);
  ASSERT_GT(room.play("desk", SoundRoom::Signal::sine, 1000), 0);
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
  EXPECT_LE(discontinuities(received, 0.002), allowedJumps());
  EXPECT_EQ(received.failureCount(), 0u);

  ASSERT_EQ(room.pactl({"unload-module", std::to_string(desk)}), 0);
  for (int i = 0; i < 300 && received.failureCount() == 0; ++i) sleepFor(0.01);
  sleepFor(0.1);
  ASSERT_EQ(received.failureCount(), 1u);
  EXPECT_EQ(platformKind(received.failures[0]), PlatformErrorKind::deviceGone);
  stream->stop();
}

// Blocks of 480 frames (10 ms), read `lag` after their last frame; the
// source measures one of its frames now and then.
TEST(BlockStamps, TheFrameCountKeepsTimeAndTheMeasurementsPlaceIt) {
  struct Case {
    const char* name;
    // Where the measurement of block i puts frame 0, as an offset from 100 s
    // (NAN: none that block).
    std::function<double(int)> measured;
    std::function<double(int)> lag;  // seconds between a block's end and its read
    int blocks;
    double tolerance;  // of every stamp against 100 s + i × 10 ms
    int judgedFrom = 0;  // the first block judged
  };
  const auto every = [](int period, std::function<double(int)> value) {
    return [=](int i) { return i % period == 0 ? value(i) : NAN; };
  };
  const Case cases[] = {
      {"measured on time", every(100, [](int) { return 0.0; }), [](int) { return 0.005; }, 500, 1e-9},
      // Reads that come 1 to 40 ms late do not move the stamps.
      {"read jitter", every(100, [](int) { return 0.0; }), [](int i) { return 0.001 + (i * 7919 % 40) * 0.001; },
       2000, 1e-9},
      // Measurements that scatter by ±8 ms move the stamps by little.
      {"noisy measurements", every(100, [](int i) { return ((i / 100) % 2 ? 0.008 : -0.008); }),
       [](int) { return 0.05; }, 3000, 0.0081},
      // One measurement 30 ms late (a stale timing) is ignored.
      {"stale measurement", [](int i) { return i == 500 ? 0.030 : i % 100 == 0 ? 0.0 : NAN; },
       [](int) { return 0.05; }, 800, 1e-9},
      // A stream's first timing is 30 ms off (made before it ran); the next
      // ones are right: the stamps go there within the first blocks.
      {"stale first measurement", [](int i) { return i == 0 ? 0.030 : i % 5 == 0 ? 0.0 : NAN; },
       [](int i) { return i < 5 ? 0.04 : 0.005; }, 600, 1e-9, 20},
  };
  for (const Case& c : cases) {
    BlockStamps stamps(48000);
    double largest = 0;
    for (int i = 0; i < c.blocks; ++i) {
      const double offset = c.measured(i);
      if (!std::isnan(offset)) stamps.measured(i * 480, 100.0 + i * 0.01 + offset);
      stamps.read((i + 1) * 480, 100.0 + (i + 1) * 0.01 + c.lag(i));
      const double stamp = stamps.next(480);
      if (i >= c.judgedFrom) largest = std::max(largest, std::fabs(stamp - (100.0 + i * 0.01)));
    }
    EXPECT_LE(largest, c.tolerance) << c.name;
  }
}

TEST(BlockStamps, FollowASourceWhoseClockRunsSlowButNotAWanderingReport) {
  // A microphone 100 ppm slow for ten minutes, measured once a second: the
  // stamps follow the host clock within 3 ms.
  {
    BlockStamps stamps(48000);
    double stamp = 0, truth = 0;
    for (int i = 0; i < 60000; ++i) {
      truth = 100.0 + i * 0.01 * (1 + 1e-4);
      if (i % 100 == 0) stamps.measured(i * 480, truth);
      stamps.read((i + 1) * 480, truth + 0.02);
      stamp = stamps.next(480);
    }
    EXPECT_NEAR(stamp, truth, 0.003);
  }
  // Measurements that wander 15 ms late for five seconds and back move the
  // stamps by less than half of that.
  {
    BlockStamps stamps(48000);
    double largest = 0;
    for (int i = 0; i < 3000; ++i) {
      const double late = i >= 1000 && i < 1500 ? 0.015 : 0;
      if (i % 100 == 0) stamps.measured(i * 480, 100.0 + i * 0.01 + late);
      stamps.read((i + 1) * 480, 100.0 + i * 0.01 + 0.05);
      largest = std::max(largest, stamps.next(480) - (100.0 + i * 0.01));
    }
    EXPECT_LT(largest, 0.0075);
  }
  // Three seconds of measurements 100 ms late: the frames were lost
  // without a word, and the stamps start over there.
  BlockStamps stamps(48000);
  double stamp = 0;
  for (int i = 0; i < 700; ++i) {
    const double late = i >= 300 ? 0.1 : 0;
    if (i % 10 == 0) stamps.measured(i * 480, 100.0 + i * 0.01 + late);
    stamps.read((i + 1) * 480, 100.0 + i * 0.01 + late + 0.02);
    stamp = stamps.next(480);
    if (i < 600) {
      EXPECT_NEAR(stamp, 100.0 + i * 0.01, 1e-9) << i;
    }
  }
  EXPECT_NEAR(stamp, 100.0 + 699 * 0.01 + 0.1, 1e-9);
}

TEST(BlockStamps, NoBlockEndsAfterTheMomentItWasRead) {
  // Without measurements the first block ends where it was read.
  {
    BlockStamps stamps(48000);
    stamps.read(480, 50.0);
    EXPECT_DOUBLE_EQ(stamps.next(480), 50.0 - 0.01);
  }
  // A source that sat idle hands over 30 s of backlog at once, 3 s into the
  // recording, and its measurements go on as if nothing happened (which
  // would put the backlog 30 s into the future): the backlog ends at the
  // moment it was read, its blocks join one another, and no block later on
  // ends after its own read.
  BlockStamps stamps(48000);
  int64_t frame = 0;
  std::vector<double> starts;
  auto readBlocks = [&](int blocks, double readAt, bool measure) {
    if (measure) stamps.measured(frame, 100.0 + frame / 48000.0);
    stamps.read(frame + blocks * 480, readAt);
    for (int i = 0; i < blocks; ++i, frame += 480) {
      starts.push_back(stamps.next(480));
      EXPECT_LE(starts.back() + 0.01, readAt + 1e-9) << "block " << frame / 480;
    }
  };
  for (int i = 0; i < 300; ++i) readBlocks(1, 100.0 + (i + 1) * 0.01 + 0.005, i % 100 == 0);
  EXPECT_NEAR(starts.back(), 102.99, 1e-9);
  const double backlogRead = 103.02;
  readBlocks(3000, backlogRead, true);
  EXPECT_NEAR(starts.back() + 0.01, backlogRead, 1e-9);
  EXPECT_NEAR(starts[300], backlogRead - 30.0, 1e-9);
  for (size_t i = 1; i < starts.size(); ++i) {
    if (i != 300) EXPECT_NEAR(starts[i] - starts[i - 1], 0.01, 1e-9) << "block " << i;
  }
  // Then the source goes on in real time, its measurements still 30 s off.
  for (int i = 1; i <= 600; ++i) readBlocks(1, backlogRead + i * 0.01 + 0.002, i % 100 == 0);
  EXPECT_GE(starts.back() + 0.01, backlogRead + 6.0 - 0.01);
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

TEST_P(PulseBackends, SpeakersPlayingFollowsTheDefaultSink) {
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
  const std::string sources = listed(address, "sources");
  const std::string outputs = listed(address, "source-outputs");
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

TEST_P(PulseBackends, EchoCancelledMicrophoneDeliversMonoFramesAndFollowsTheDefaultSink) {
  SoundRoom room(sound_);
  ASSERT_TRUE(room.ready());
  ASSERT_EQ(room.pactl({"set-default-sink", "speakers"}), 0);
  // The room's own recordings of the monitors, on pulseaudio.
  auto sources = recordedSources(sound_.address());
  const auto kept = std::count(sources.begin(), sources.end(), "speakers.monitor");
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
  EXPECT_LE(discontinuities(received, 0.002), allowedJumps());
  sources = recordedSources(sound_.address());
  EXPECT_EQ(std::count(sources.begin(), sources.end(), "speakers.monitor"), kept + 1);

  // A new default sink: the far end moves to its monitor.
  ASSERT_GE(room.load("module-null-sink", "sink_name=desk"), 0);
  ASSERT_EQ(room.pactl({"set-default-sink", "desk"}), 0);
  for (int i = 0; i < 200 && std::count(sources.begin(), sources.end(), "desk.monitor") == 0; ++i) {
    sleepFor(0.01);
    sources = recordedSources(sound_.address());
  }
  EXPECT_EQ(std::count(sources.begin(), sources.end(), "desk.monitor"), 1);
  EXPECT_EQ(std::count(sources.begin(), sources.end(), "speakers.monitor"), kept);

  // The microphone goes: one failure.
  ASSERT_EQ(room.pactl({"unload-module", std::to_string(room.microphoneModule())}), 0);
  for (int i = 0; i < 300 && received.failureCount() == 0; ++i) sleepFor(0.01);
  sleepFor(0.1);
  ASSERT_EQ(received.failureCount(), 1u);
  EXPECT_EQ(received.failures[0], nullptr);
  input->stop();
  input->stop();
}

TEST_P(PulseBackends, EchoCancellationThatCannotStartSaysWhy) {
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
  // Without any sink there is no far end. pipewire-pulse always offers one
  // ("auto_null" once the last is gone).
  if (GetParam() == SoundServer::Kind::pipewire) return;
  // "index<TAB>name<TAB>arguments..." for each module.
  std::string module;
  std::istringstream modules(listed(sound_.address(), "modules"));
  for (std::string line; module.empty() && std::getline(modules, line);) {
    if (line.find("sink_name=speakers") != std::string::npos) module = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(runQuiet({"/usr/bin/pactl", "unload-module", module},
                     {{"PULSE_SERVER", sound_.address()}}),
            0);
  EXPECT_EQ(failure("microphone"), "Echo cancellation could not start.");
}

}  // namespace
}  // namespace nrv::test
