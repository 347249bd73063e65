/*
 * Tests the one-shot commands classes, pauses and bench, mostly by running the built program as a
 * child process and checking its exit status and JSON lines; the line format and the bench slice
 * are checked in-process. Speech input is made on the spot: espeak-ng speaks a sentence and sox
 * converts, trims or mixes it, so both tools must be installed. The helpers build on one another,
 * from running a shell script to speaking a sentence to composing a take with a known silence. The
 * bench tests share a fixture that prepares a small model and a five-second take before each test.
 */
#include "nrv_voice/one_shot_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/json_writer.h"
#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/compute/safetensors.h"
#include "nrv_voice/restore/test_weights.h"
#include "tests/nrv_voice/test_networks.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using test::runProcess;
using test::TempDir;

// A second program that takes the same commands. Its classes command fails with the error of a
// missing classifier model, while its pauses command still has to succeed.
const std::string kProbe = std::string(NRV_TEST_BIN_DIR) + "/one_shot_probe";

// The -e option ends the script at the first failing command. A failed assertion here leaves just
// this helper, so the calling test is marked as failed but runs on.
void shell(const std::string& script) {
  const auto r = runProcess({"/bin/sh", "-ec", script});
  ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}

// Spoken sentences as 48 kHz mono WAV files; each lasts 3 to 5 s.
const char* kFirst = "The quick brown fox jumps over the lazy dog, and then it runs far away.";
// The sentences are pasted into a single-quoted shell argument, so they must not contain an
// apostrophe.
const char* kSecond = "A second sentence follows the long pause in this take.";

void speak(const std::filesystem::path& wav, const char* text) {
  shell("espeak-ng --stdout '" + std::string(text) + "' | sox -t wav - -r 48000 '" + wav.string() + "'");
}

// Relies on readAudio giving mono samples at 48 kHz, the format in which the files are written
// here.
double seconds(const std::filesystem::path& audio) { return readAudio(audio).size() / 48000.0; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the line's newline, so "a\n" gives one line and empty text gives none.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(PauseLine, SecondsKeepAFractionAndStartComesFirst) {
  // Run bounds count hundredths of a second: 1234 becomes 12.34. Whole seconds keep their ".0", so
  // the expected text is compared instead of parsed numbers.
  const struct {
    voice::Run run;
    const char* line;
  } cases[] = {
      {{150, 1200, true}, R"({"start":1.5,"end":12.0})"},
      {{0, 150, true}, R"({"start":0.0,"end":1.5})"},
      {{1234, 98765, true}, R"({"start":12.34,"end":987.65})"},
  };
  for (const auto& c : cases) EXPECT_EQ(pauseLine(c.run), c.line);
}

TEST(ClassesCommand, PrintsOneSortedRowPerWindowThatReadsBack) {
  TempDir dir;
  speak(dir / "speech.wav", kFirst);
  // The same decoded samples give the expected number of rows and feed the in-process classifier
  // further down.
  const std::vector<float> samples = readAudio(dir / "speech.wav");

  const auto r = runProcess({NRV_VOICE_BIN, "classes", "--input", (dir / "speech.wav").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // The expected count is the sample count divided by the hop, rounded up: one sample more than a
  // whole number of hops adds a row.
  const auto printed = lines(r.out);
  // One row for every window starting inside the take.
  EXPECT_EQ(printed.size(), static_cast<size_t>((samples.size() + kClassifierHopFrames - 1) / kClassifierHopFrames));
  // Exactly the four numbers, keys sorted, compact.
  for (const std::string& line : printed) {
    const auto value = nlohmann::json::parse(line);
    ASSERT_EQ(value.size(), 4u) << line;
    // Writing the parsed values again must give the identical text, which pins key order, spacing
    // and number format in one comparison.
    EXPECT_EQ(line, nrv::json::serialize(nrv::json::Object{{"dur", value["dur"].get<double>()},
                                                           {"near", value["near"].get<double>()},
                                                           {"speech", value["speech"].get<double>()},
                                                           {"start", value["start"].get<double>()}}));
  }

  test::writeFile(dir / "classes.jsonl", r.out);
  const std::vector<GateRow> read = readClassRows(dir / "classes.jsonl");
  // An in-process run over the same samples is the reference. The rows are compared exactly, so
  // printing and reading back must not lose a digit.
  SpeechClassifier classifier;
  classifier.feed(samples);
  classifier.complete();
  std::vector<GateRow> expected = classifier.rows();
  sortRowsByStart(expected);
  EXPECT_EQ(read, expected);
  // The strict comparison also rules out two rows with the same start.
  for (size_t i = 1; i < read.size(); ++i) EXPECT_LT(read[i - 1].start, read[i].start);
  EXPECT_GT(read[read.size() / 2].speech, 0.5);
}

TEST(ClassesCommand, ClassifierFailureIsGateFailedWithTheBareDescription) {
  TempDir dir;
  shell("sox -n -r 48000 -c 1 '" + (dir / "hum.wav").string() + "' synth 2 sine 220 vol 0.3");
  const auto r = runProcess({kProbe, "classes", "--input", (dir / "hum.wav").string()});
  EXPECT_EQ(r.status, 1);
  // Loading from a path without a model yields the failure text, so the test does not repeat its
  // wording.
  const SpeechClassifier missing("/nonexistent/speech-model.safetensors");
  ASSERT_TRUE(missing.failure());
  const std::string expected =
      nrv::json::serialize(nrv::json::Object{{"code", "gate-failed"}, {"event", "error"}, {"message", *missing.failure()}})
          .value();
  EXPECT_EQ(r.out, expected + "\n");  // the error event and no row
}

TEST(OneShotCommands, MissingOrUnreadableInput) {
  TempDir dir;
  test::writeFile(dir / "noise.wav", "not audio at all");
  for (const char* command : {"classes", "pauses"}) {
    auto r = runProcess({NRV_VOICE_BIN, command});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"code\":\"invalid-command\",\"event\":\"error\",\"message\":\"Missing --input.\"}\n");

    // Text under a .wav name: the decoder's message is left open, but there must be a single line
    // and it must be an error event.
    r = runProcess({NRV_VOICE_BIN, command, "--input", (dir / "noise.wav").string()});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(nlohmann::json::parse(r.out)["event"], "error");
  }
}

// Two spoken sentences 4 s apart (the speaker's own silence at their ends
// trimmed), with faint noise all through, as a raw take.
struct PausedTake {
  std::filesystem::path take;
  // The silence starts where the trimmed first sentence ends, so this equals that sentence's
  // length.
  double silenceStart = 0;  // seconds
  double silenceEnd = 0;
};

PausedTake pausedTake(const TempDir& dir) {
  speak(dir / "first-spoken.wav", kFirst);
  speak(dir / "second-spoken.wav", kSecond);
  const std::string d = "'" + dir.path().string() + "'/";
  // sox's silence effect strips the quiet start, up to the first 0.005 s above 0.1 % of full
  // scale. Reversing, stripping again and reversing back does the same for the end.
  const std::string trim = " silence 1 0.005 0.1% reverse silence 1 0.005 0.1% reverse";
  shell("cd " + d + " && sox first-spoken.wav first.wav" + trim + " && sox second-spoken.wav second.wav" + trim);
  // Must follow the trimming, because the lengths are read from the trimmed files. A first
  // sentence of 3.5 s puts the silence from 3.5 s to 7.5 s.
  PausedTake paused{dir / "take.f32", seconds(dir / "first.wav"), seconds(dir / "first.wav") + 4};
  // The noise is synthesized over spoken.wav and so gets its length, then both are mixed. The take
  // is written as headerless 32-bit floats, so it carries no sample rate of its own.
  shell("cd " + d + " && sox -n -r 48000 -c 1 silence.wav trim 0 4 && "
        "sox first.wav silence.wav second.wav spoken.wav && "
        "sox spoken.wav noise.wav synth whitenoise vol 0.002 && "
        "sox -m spoken.wav noise.wav -e floating-point -b 32 -t raw take.f32");
  return paused;
}

// The times of a pauses line: {"start":S,"end":E}, both numbers with a fraction.
std::pair<double, double> pauseTimes(const std::string& line) {
  // The line is taken apart as text because a JSON parser would accept 12 as well as 12.0. For
  // {"start":1.5,"end":12.0} the head is 9 characters and the middle is found at 12, so the start
  // is the 3 characters between them.
  const std::string head = "{\"start\":", middle = ",\"end\":";
  const size_t at = line.find(middle);
  EXPECT_TRUE(line.starts_with(head) && at != std::string::npos && line.ends_with("}")) << line;
  // EXPECT_TRUE does not stop the function, and ASSERT macros cannot be used in one that returns a
  // value. This return keeps the substr calls below from working with a position that was not
  // found.
  if (!line.starts_with(head) || at == std::string::npos || !line.ends_with("}")) return {0, 0};
  const std::string start = line.substr(head.size(), at - head.size());
  const std::string end = line.substr(at + middle.size(), line.size() - 1 - at - middle.size());
  for (const std::string& number : {start, end}) {
    EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << line;
    EXPECT_NE(number.find('.'), std::string::npos) << line;
  }
  return {std::stod(start), std::stod(end)};
}

TEST(PausesCommand, FourSecondsOfSilenceGiveOneStretchInside) {
  TempDir dir;
  const PausedTake paused = pausedTake(dir);
  // Both programs must find the pause, so the result may not depend on a working classifier.
  for (const std::string& program : {std::string(NRV_VOICE_BIN), kProbe}) {
    SCOPED_TRACE(program);
    const auto r = runProcess({program, "pauses", "--input", paused.take.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto printed = lines(r.out);
    ASSERT_EQ(printed.size(), 1u) << r.out;
    const auto [start, end] = pauseTimes(printed[0]);
    // Inside the silence, at least 1.5 s long, with about 0.3 s of quiet kept
    // at each edge and, with the classifier, 0.3 s beside the windows that
    // heard speech.
    EXPECT_GE(start, paused.silenceStart + 0.2);
    EXPECT_LE(start, paused.silenceStart + 1.5);
    EXPECT_LE(end, paused.silenceEnd - 0.2);
    EXPECT_GE(end, paused.silenceEnd - 1.5);
    // The edge bounds alone would admit a stretch of 1 s (4 - 1.5 - 1.5), so the length is checked
    // separately.
    EXPECT_GE(end - start, 1.5);
  }
}

TEST(PausesCommand, NoLongPauseNoLine) {
  TempDir dir;
  speak(dir / "speech.wav", kFirst);
  const auto r = runProcess({NRV_VOICE_BIN, "pauses", "--input", (dir / "speech.wav").string()});
  // Finding no pause is a success with empty output, not an error.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(BenchSlice, FromAndSecondsInWholeSecondsZerosPastTheEnd) {
  std::vector<float> samples(5 * 48000);
  // Values start at 1, so a sample from the take can never be mistaken for the zero padding. The
  // largest, 240000, is still exact in a float.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 1.0f + static_cast<float>(i);
  const struct {
    // The length is seconds, at least 0, times 48000 plus 960 samples: 4 s give 192960. With from
    // = 4 the slice starts at sample 192000 of 240000, which leaves 48000 to read and fills the
    // rest with zeros.
    int64_t seconds, from;
    size_t length, inside;  // samples in all, and of them read from the take
    size_t first;           // the take's sample the slice starts at
  } cases[] = {
      {4, 4, 192960, 48000, 192000},  // the defaults on 5 s: 1 s of take, 3.02 s of silence
      {2, 1, 96960, 96960, 48000},
      {0, 0, 960, 960, 0},
      {-3, -3, 960, 960, 0},
      {1, 6, 48960, 0, 0},
      {1, std::numeric_limits<int64_t>::max(), 48960, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s from " << c.from);
    const std::vector<float> slice = benchSlice(samples, c.seconds, c.from);
    ASSERT_EQ(slice.size(), c.length);
    for (size_t i = 0; i < slice.size(); ++i) {
      // The index into samples is evaluated only while i is below inside, so the cases that start
      // past the end never read out of range.
      ASSERT_EQ(slice[i], i < c.inside ? samples[c.first + i] : 0.0f) << "sample " << i;
    }
  }
}

// A tiny random network and 5 s of speech. A pass over the 4 s slice takes
// about 0.7 s here, so only the case of the defaults runs four of them.
class BenchCommand : public testing::Test {
 protected:
  void SetUp() override {
    test::saveSmallWeights(model_, 8);
    speak(dir_ / "spoken.wav", kFirst);
    // Five seconds of silence are appended before cutting to five, so the take has exactly 240000
    // samples however long the speech is.
    shell("sox '" + (dir_ / "spoken.wav").string() + "' '" + take_.string() + "' pad 0 5 trim 0 5");
  }

  test::ProcessResult bench(const std::vector<std::string>& more) {
    std::vector<std::string> argv{NRV_VOICE_BIN, "bench", "--model", model_.string(), "--input", take_.string()};
    argv.insert(argv.end(), more.begin(), more.end());
    return runProcess(argv);
  }

  // Has to be declared before the two paths, because members are initialized in declaration order
  // and both paths are built from it.
  TempDir dir_;
  std::filesystem::path model_ = dir_ / "weights.safetensors";
  std::filesystem::path take_ = dir_ / "take.wav";
};

TEST_F(BenchCommand, DefaultsTimeThreeRoundsOfTheFourSecondSlice) {
  ASSERT_EQ(readAudio(take_).size(), 5u * 48000);
  const auto r = bench({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
  // The prefix is compared as text to pin the key order and the integer form of audioSeconds,
  // which parsing would hide.
  EXPECT_TRUE(r.out.starts_with(R"({"audioSeconds":4,"event":"bench","peakMemoryMB":)")) << r.out;
  const auto event = nlohmann::json::parse(r.out);
  EXPECT_EQ(event.size(), 4u);
  EXPECT_TRUE(event["peakMemoryMB"].is_number_integer());
  EXPECT_GT(event["peakMemoryMB"].get<int64_t>(), 0);
  ASSERT_EQ(event["times"].size(), 3u);
  for (const auto& t : event["times"]) EXPECT_GT(t.get<double>(), 0.0);
}

// Zero or negative rounds still give a full event with an empty list of times, and negative
// seconds are reported as 0.
TEST_F(BenchCommand, RoundsAndSecondsBelowOneTimeNothing) {
  const struct {
    std::vector<std::string> options;
    int seconds;
  } cases[] = {
      {{"--seconds", "1", "--rounds", "0"}, 1},
      {{"--seconds", "1", "--rounds", "-2"}, 1},
      {{"--seconds", "-1", "--rounds", "0"}, 0},
  };
  for (const auto& c : cases) {
    const auto r = bench(c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\"audioSeconds\":" + std::to_string(c.seconds) +
                                  ",\"event\":\"bench\",\"peakMemoryMB\":"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(",\"times\":[]}\n")) << r.out;
  }
}

TEST_F(BenchCommand, MissingOrUnusableFiles) {
  test::writeFile(dir_ / "empty.safetensors", "");
  // The model is given but no input in the second run and the reverse here, so each message names
  // the one option that is absent.
  auto r = runProcess({NRV_VOICE_BIN, "bench", "--input", take_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"code\":\"invalid-command\",\"event\":\"error\",\"message\":\"Missing --model.\"}\n");
  r = runProcess({NRV_VOICE_BIN, "bench", "--model", model_.string()});
  EXPECT_EQ(r.out, "{\"code\":\"invalid-command\",\"event\":\"error\",\"message\":\"Missing --input.\"}\n");
  // A file the loader cannot read is its own error, not a voice error.
  r = runProcess({NRV_VOICE_BIN, "bench", "--model", (dir_ / "empty.safetensors").string(), "--input", take_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out)["code"], "failed") << r.out;
}

}  // namespace
}  // namespace nrv::voice
