// The "file" command end to end: the voice tool's own process on a small
// random network, its inputs in several formats, its flags, and what its
// failures leave on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/compute/safetensors.h"
#include "nrv_voice/restore/test_weights.h"
#include "tests/json_lines.h"
#include "tests/nrv_voice/audio/audio_fixtures.h"
#include "tests/nrv_voice/session_fixtures.h"
#include "tests/nrv_voice/test_networks.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using nlohmann::json;
using nrv::test::runProcess;
using nrv::test::TempDir;

const std::string kFileProbe = std::string(NRV_TEST_BIN_DIR) + "/file_probe";

struct Files {
  TempDir dir;
  std::string model = (dir / "model.safetensors").string();
  Files() { test::saveSmallWeights(model); }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  // The names in the folder, sorted.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

struct FileRun {
  int status = -1;
  std::vector<json> events;
  std::string err;
  const json& last() const { return events.back(); }
};

// The voice tool's "file" command (or the probe's, when `probe` names a
// file marker) with the given arguments after the command word.
FileRun runFile(const std::vector<std::string>& args, const std::string& probe = "") {
  std::vector<std::string> argv =
      probe.empty() ? std::vector<std::string>{NRV_VOICE_BIN, "file"}
                    : std::vector<std::string>{kFileProbe, probe, "file"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = runProcess(argv);
  FileRun run{r.status, {}, r.err};
  run.events = test::jsonLines(r.out);
  return run;
}

void expectDone(const FileRun& run, const std::string& output, int64_t samples, bool modelOnly) {
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_GE(run.events.size(), 2u);
  EXPECT_EQ(run.events.front(), json({{"event", "ready"}}));
  const json& done = run.last();
  ASSERT_EQ(done["event"], "done") << done;

  std::set<std::string> expected = {"band",    "event",     "gpuPeakMemoryMB", "modelBusySeconds", "modelSeconds",
                                    "output",  "pauseSkippedSeconds", "peakResidentMB", "pieces", "scheme",
                                    "seconds", "skippedSeconds", "totalSeconds"};
  if (!modelOnly) {
    expected.insert({"chainSeconds", "eqTiltDb", "kept", "sibilanceFrames"});
    if (done.contains("roomToneDb")) expected.insert("roomToneDb");
  }
  std::set<std::string> keys;
  for (const auto& [key, value] : done.items()) keys.insert(key);
  EXPECT_EQ(keys, expected);

  EXPECT_EQ(done["output"], output);
  EXPECT_EQ(done["seconds"].get<double>(), static_cast<double>(samples) / 48000);
  EXPECT_EQ(done["scheme"], "core-175-12");
  for (const char* integer : {"pieces", "band", "gpuPeakMemoryMB"}) EXPECT_TRUE(done[integer].is_number_integer());
  for (const char* number : {"pauseSkippedSeconds", "skippedSeconds", "modelBusySeconds", "modelSeconds",
                             "totalSeconds", "peakResidentMB"}) {
    EXPECT_TRUE(done[number].is_number()) << number;
  }
  EXPECT_GE(done["totalSeconds"].get<double>(), done["modelSeconds"].get<double>());
  EXPECT_GT(done["peakResidentMB"].get<double>(), 1.0);
  if (!modelOnly) {
    EXPECT_TRUE(done["sibilanceFrames"].is_number_integer());
    EXPECT_TRUE(done["eqTiltDb"].is_array());
    EXPECT_GE(done["kept"].get<double>(), 0.0);
    EXPECT_LE(done["kept"].get<double>(), 1.0);
  }
}

// A take of 3 s and a few samples, so no AAC frame ends where it ends.
constexpr int64_t kTakeSamples = 3 * 48000 + 77;

TEST(FileCommand, EveryInputFormatGivesAacAndFloatOutputsOfTheInputsLength) {
  Files f;
  const std::vector<float> take = test::voiceLike(kTakeSamples);
  writeAudio(take, f.dir / "take.wav");
  writeAudio(take, f.dir / "take.m4a");
  test::ffmpeg({"-i", f.path("take.wav"), "-c:a", "flac", f.path("take.flac"), "-c:a", "libmp3lame", "-b:a", "192k",
                f.path("take.mp3")});

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"take.wav", "clear.m4a"}, {"take.flac", "clear.wav"}, {"take.mp3", "clear.m4a"},
      {"take.m4a", "clear.m4a"}, {"take.m4a", "clear.wav"},
  };
  for (const auto& [input, output] : cases) {
    SCOPED_TRACE(input + " -> " + output);
    // What the tool reads of the input is the length every output keeps:
    // the encoders' priming and padding (AAC, MP3) are not part of it.
    ASSERT_EQ(readAudio(f.dir / input).size(), static_cast<size_t>(kTakeSamples));
    const FileRun run = runFile({"--input", f.path(input), "--output", f.path(output), "--model", f.model});
    expectDone(run, f.path(output), kTakeSamples, false);
    EXPECT_EQ(readAudio(f.dir / output).size(), static_cast<size_t>(kTakeSamples));
    auto fields = test::probe(f.dir / output);
    EXPECT_EQ(fields["codec_name"], output.ends_with(".m4a") ? "aac" : "pcm_f32le");
    EXPECT_EQ(fields["sample_rate"], "48000");
    EXPECT_EQ(fields["channels"], "1");
    // Only the inputs, the network and the clear voice: the converted
    // input, the restored take and its state are gone.
    EXPECT_EQ(f.left(), (std::vector<std::string>{output, "model.safetensors", "take.flac", "take.m4a", "take.mp3",
                                                  "take.wav"}));
    std::filesystem::remove(f.dir / output);
  }
}

TEST(FileCommand, ModelOnlyWithoutSkippingWritesTheRestoredTakeItself) {
  Files f;
  writeAudio(test::voiceLike(kTakeSamples), f.dir / "take.wav");
  const FileRun run = runFile({"--input", f.path("take.wav"), "--output", f.path("clear.wav"), "--model", f.model,
                               "--restored", f.path("kept.f32"), "--model-only", "--no-skip"});
  expectDone(run, f.path("clear.wav"), kTakeSamples, true);
  EXPECT_EQ(run.last()["skippedSeconds"].get<double>(), 0.0);
  EXPECT_GT(run.last()["pieces"].get<int>(), 0);
  const std::vector<float> restored = readAudio(f.dir / "kept.f32");
  ASSERT_EQ(restored.size(), static_cast<size_t>(kTakeSamples));
  EXPECT_EQ(readAudio(f.dir / "clear.wav"), restored);
  // A given restored location keeps the take and its state; the converted input goes.
  EXPECT_EQ(f.left(), (std::vector<std::string>{"clear.wav", "kept.f32", "kept.f32.json", "model.safetensors",
                                                "take.wav"}));
}

// Speech rows over the given ranges of seconds and non-speech rows between
// them, up to `seconds`.
void writeRows(const std::filesystem::path& file, double seconds,
               const std::vector<std::pair<double, double>>& speech) {
  std::ostringstream rows;
  double at = 0;
  auto row = [&](double from, double to, int confidence) {
    if (to <= from) return;
    rows << "{\"dur\":" << (to - from) << ",\"near\":0,\"speech\":" << confidence << ",\"start\":" << from
         << "}\n";
  };
  for (auto [from, to] : speech) {
    row(at, from, 0);
    row(from, to, 1);
    at = to;
  }
  row(at, seconds, 0);
  test::writeFile(file, rows.str());
}

TEST(FileCommand, ClassesRowsReplaceTheClassifiers) {
  Files f;
  // Spoken words, which the speech model finds, padded past 3 s: a gate
  // without any speech is then not filled in as one short gap.
  const auto spoken = runProcess({"/bin/sh", "-c",
                                  "espeak-ng --stdout 'The quick brown fox jumps over the lazy dog.' | "
                                  "sox -t wav - -r 48000 -e floating-point -b 32 -c 1 -t raw -"});
  ASSERT_EQ(spoken.status, 0) << spoken.err;
  const int64_t n = std::max<int64_t>(static_cast<int64_t>(spoken.out.size() / 4), 3 * 48000 + 4800);
  test::writeFile(f.dir / "take.f32", spoken.out + std::string(static_cast<size_t>(4 * n) - spoken.out.size(), '\0'));
  const double seconds = static_cast<double>(n) / 48000;
  writeRows(f.dir / "none.jsonl", seconds, {});

  std::vector<std::string> args = {"--input", f.path("take.f32"), "--output", f.path("clear.wav"), "--model",
                                   f.model};
  FileRun run = runFile(args);
  expectDone(run, f.path("clear.wav"), n, false);
  // The speech model's rows: the words are restored and kept.
  EXPECT_GT(run.last()["pieces"].get<int>(), 0);
  EXPECT_GT(run.last()["kept"].get<double>(), 0.3);
  EXPECT_EQ(run.last()["skippedSeconds"].get<double>(), 0.0);

  // Rows without speech in their place: nothing is restored and nothing kept.
  args.insert(args.end(), {"--classes", f.path("none.jsonl")});
  run = runFile(args);
  expectDone(run, f.path("clear.wav"), n, false);
  EXPECT_EQ(run.last()["pieces"].get<int>(), 0);
  EXPECT_EQ(run.last()["kept"].get<double>(), 0.0);
  EXPECT_EQ(run.last()["skippedSeconds"].get<double>(), seconds);
}

TEST(FileCommand, PauseSkipReportsTheLongPauseOnlyWithTheSpeechGate) {
  Files f;
  // 2.2 s of voice, 2.8 s of silence, 0.5 s of voice; the rows say so.
  const int64_t n = 5 * 48000 + 24000;
  std::vector<float> take = test::voiceLike(n);
  std::fill(take.begin() + 105600, take.begin() + 240000, 0.0f);
  test::appendSamples(f.dir / "take.f32", take);
  writeRows(f.dir / "rows.jsonl", 5.5, {{0, 2.2}, {5.0, 5.5}});

  std::vector<std::string> args = {"--input", f.path("take.f32"), "--output",  f.path("clear.wav"),
                                   "--model", f.model,            "--classes", f.path("rows.jsonl"),
                                   "--pause-skip"};
  FileRun run = runFile(args);
  expectDone(run, f.path("clear.wav"), n, false);
  // The quiet run less 0.3 s at each edge: about 2 s of the 2.8 s pause.
  const double skipped = run.last()["pauseSkippedSeconds"].get<double>();
  EXPECT_GE(skipped, 1.5);
  EXPECT_LE(skipped, 2.2);

  // Without the speech gate nothing is skipped, pauses neither.
  args.push_back("--no-skip");
  run = runFile(args);
  expectDone(run, f.path("clear.wav"), n, false);
  EXPECT_EQ(run.last()["pauseSkippedSeconds"].get<double>(), 0.0);
}

TEST(FileCommand, CapitalF32IsConvertedLikeAnyAudioFileAndItsConversionRemoved) {
  Files f;
  // A WAV file under a raw take's extension in capitals is read as audio.
  writeAudio(test::voiceLike(kTakeSamples), f.dir / "take.wav");
  std::filesystem::rename(f.dir / "take.wav", f.dir / "take.F32");
  FileRun run = runFile({"--input", f.path("take.F32"), "--output", f.path("clear.wav"), "--model", f.model});
  expectDone(run, f.path("clear.wav"), kTakeSamples, false);
  EXPECT_EQ(f.left(), (std::vector<std::string>{"clear.wav", "model.safetensors", "take.F32"}));

  // Raw samples under it are no audio file FFmpeg reads: an error, and the
  // half-made conversion is removed too.
  std::filesystem::remove(f.dir / "take.F32");
  std::filesystem::remove(f.dir / "clear.wav");
  test::appendSamples(f.dir / "take.F32", test::voiceLike(kTakeSamples));
  run = runFile({"--input", f.path("take.F32"), "--output", f.path("clear.wav"), "--model", f.model});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.last()["event"], "error");
  EXPECT_EQ(f.left(), (std::vector<std::string>{"model.safetensors", "take.F32"}));
}

TEST(FileCommand, ARestoredTakeOnTheInputIsRefusedAndTheInputKept) {
  Files f;
  test::appendSamples(f.dir / "take.restored.f32", test::voiceLike(kTakeSamples));
  const std::string bytes = test::readFile(f.dir / "take.restored.f32");
  // The default location for "take.wav" is the input itself, and so is a
  // given one that names it another way.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--restored", (f.dir / "." / "take.restored.f32").string()},
  };
  for (const auto& more : cases) {
    std::vector<std::string> args = {"--input", f.path("take.restored.f32"), "--output", f.path("take.wav"),
                                     "--model", f.model};
    args.insert(args.end(), more.begin(), more.end());
    const FileRun run = runFile(args);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.last()["code"], "invalid-command");
    EXPECT_EQ(run.last()["message"], "The restored take " + (more.empty() ? f.path("take.restored.f32") : more[1]) +
                                         " would replace the input.");
    EXPECT_EQ(test::readFile(f.dir / "take.restored.f32"), bytes);
    EXPECT_EQ(f.left(), (std::vector<std::string>{"model.safetensors", "take.restored.f32"}));
  }
}

TEST(FileCommand, MissingOptionsInTheirOrder) {
  Files f;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Missing --input."},
      {{"--model", f.model, "--output", "y.wav"}, "Missing --input."},
      {{"--input", "x.f32"}, "Missing --output."},
      {{"--input", "x.f32", "--model", f.model}, "Missing --output."},
      {{"--input", "x.f32", "--output", "y.wav"}, "Missing --model."},
  };
  for (const auto& [args, message] : cases) {
    const FileRun run = runFile(args);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.last()["code"], "invalid-command");
    EXPECT_EQ(run.last()["message"], message);
  }
}

// An output the writer cannot make is refused before any work, with the
// code a late failure of the writer gives, not after the whole take.
TEST(FileCommand, AnOutputKindTheWriterCannotMakeIsRefusedAtOnce) {
  Files f;
  const std::string input = f.path("take.f32");
  test::appendSamples(input, test::voiceLike(48000));
  for (const std::string name : {"clear.xyz", "clear"}) {
    SCOPED_TRACE(name);
    for (const bool modelOnly : {false, true}) {
      std::vector<std::string> args = {"--input", input, "--model", f.model, "--output", f.path(name)};
      if (modelOnly) args.push_back("--model-only");
      const FileRun run = runFile(args);
      EXPECT_EQ(run.status, 1);
      ASSERT_EQ(run.events.size(), 1u) << "no \"ready\" before the refusal";
      EXPECT_EQ(run.last()["code"], "failed");
      const std::string message = run.last()["message"];
      EXPECT_NE(message.find(".m4a"), std::string::npos) << message;
      EXPECT_EQ(f.left(), (std::vector<std::string>{"model.safetensors", "take.f32"}));
    }
  }
}

// What a failed run must leave: the earlier clear voice as it was, and none
// of the run's own files but the restored take and its state (a rerun
// resumes from them).
void expectEarlierOutputAlone(const Files& f, const std::string& earlier) {
  EXPECT_EQ(test::readFile(f.dir / "clear.wav"), earlier);
  for (const std::string& name : f.left()) {
    EXPECT_EQ(name.find(".partial."), std::string::npos) << name;
    EXPECT_EQ(name.find(".input.f32"), std::string::npos) << name;
  }
}

TEST(FileCommand, DiskLowAnywhereLeavesTheEarlierOutputAndNoPartialFile) {
  Files f;
  writeAudio(test::voiceLike(kTakeSamples), f.dir / "take.wav");
  const std::vector<std::string> args = {"--input", f.path("take.wav"), "--output", f.path("clear.wav"), "--model",
                                         f.model};
  // The probe with a marker no file has runs like the tool.
  ASSERT_EQ(runFile(args, "no such file").status, 0);
  const std::string earlier = test::readFile(f.dir / "clear.wav");

  // The file whose volume runs out of space: the converted input, the
  // restored take, the clear voice's partial file.
  for (const char* marker : {".input.f32", ".restored.f32", ".partial."}) {
    SCOPED_TRACE(marker);
    const FileRun run = runFile(args, marker);
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.last()["code"], "disk-low");
    expectEarlierOutputAlone(f, earlier);
  }
}

TEST(FileCommand, NotFiniteSamplesLeaveTheEarlierOutputAndNoPartialFile) {
  Files f;
  writeAudio(test::voiceLike(kTakeSamples), f.dir / "take.wav");
  const std::vector<std::string> args = {"--input", f.path("take.wav"), "--output", f.path("clear.wav")};
  auto with = [&](const std::vector<std::string>& more) {
    std::vector<std::string> all = args;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  ASSERT_EQ(runFile(with({"--model", f.model, "--restored", f.path("kept.f32")})).status, 0);
  const std::string earlier = test::readFile(f.dir / "clear.wav");

  // A restored take with NaNs in it, finished already: the run resumes at
  // its end and the chain meets them.
  std::vector<float> restored = test::floatsOf(test::readFile(f.dir / "kept.f32"));
  ASSERT_EQ(restored.size(), static_cast<size_t>(kTakeSamples));
  for (size_t i = 0; i < restored.size(); i += 1000) restored[i] = std::numeric_limits<float>::quiet_NaN();
  test::writeFile(f.dir / "kept.f32", std::string(reinterpret_cast<const char*>(restored.data()), restored.size() * 4));
  FileRun run = runFile(with({"--model", f.model, "--restored", f.path("kept.f32")}));
  EXPECT_NE(run.err.find("resumed at "), std::string::npos) << run.err;
  EXPECT_EQ(run.status, 1);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.last()["code"], "not-finite") << run.last();
  expectEarlierOutputAlone(f, earlier);

  // The magnitude head's bias poisoned: every piece is infinite, in float16
  // and in the float32 rerun alike, and the restorer stops.
  auto weights = test::smallWeights();
  compute::Array& bias = weights.at("estimator.mag.out.0.bias");
  const std::vector<float> infinite(static_cast<size_t>(bias.size()), std::numeric_limits<float>::infinity());
  bias = compute::fromValues(infinite, bias.shape(), bias.dtype());
  compute::saveSafetensors(f.dir / "poisoned.safetensors", weights);
  run = runFile(with({"--model", f.path("poisoned.safetensors"), "--no-skip"}));
  EXPECT_EQ(run.status, 1);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.last()["code"], "not-finite") << run.last();
  expectEarlierOutputAlone(f, earlier);
}

}  // namespace
}  // namespace nrv::voice
