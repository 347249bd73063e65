#include "nrv_voice/one_shot_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/json_writer.h"
#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/audio/take.h"
#include "nrv_voice/compute/array.h"
#include "nrv_voice/dsp/pause_skip.h"
#include "nrv_voice/events.h"
#include "nrv_voice/restore/model_stft.h"
#include "nrv_voice/restore/tf_restormer.h"
#include "nrv_voice/voice_error.h"

namespace nrv::voice {
namespace {

// The classifier fed with the whole recording and, unless it failed, run to
// the end of its analysis.
void classify(SpeechClassifier& classifier, std::span<const float> samples) {
  classifier.feed(samples);
  if (!classifier.failure()) classifier.complete();
}

// The serialiser writes whole doubles without a fraction; pause lines keep
// ".0" so that readers see seconds, not frames.
std::string secondsText(double seconds) {
  std::string text = json::formatDouble(seconds);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

std::vector<float> benchSlice(const std::vector<float>& samples, int64_t seconds, int64_t from) {
  const MemoryTake take(samples);
  // Everything past the end reads as 0, so a later start reads the same
  // slice; clamping keeps the sample positions within 64 bits.
  from = std::clamp<int64_t>(from, 0, take.available() / kSampleRate + 1);
  seconds = std::clamp<int64_t>(seconds, 0, (std::numeric_limits<int64_t>::max() - ModelSTFT::kHop) / kSampleRate);
  return take.read(from * kSampleRate, seconds * kSampleRate + ModelSTFT::kHop);
}

void runBench(const Options& options, const Flags&) {
  TFRestormer model(requiredPath("model", options), compute::Dtype::float16);
  compute::setCacheLimit(size_t{512} << 20);

  const std::vector<float> samples = readAudio(requiredPath("input", options));
  const ModelSTFT stft;
  const int64_t seconds = std::max<int64_t>(intOption("seconds", options, 4), 0);
  const int64_t from = std::max<int64_t>(intOption("from", options, 4), 0);
  const compute::Array spectrum = stft.forward(benchSlice(samples, seconds, from));

  auto pass = [&] {
    const compute::Array restored = model.forward(spectrum, 0, true, TFRestormer::maxF);
    compute::eval(restored);
  };
  pass();  // untimed: the positional tables and the buffer pool fill up here
  compute::clearCache();

  const int64_t rounds = std::max<int64_t>(intOption("rounds", options, 3), 0);
  std::vector<double> times;
  for (int64_t round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    compute::clearCache();
  }
  emitEvent({{"audioSeconds", static_cast<double>(seconds)},
             {"event", "bench"},
             {"peakMemoryMB", static_cast<int64_t>(compute::peakMemory() / 1048576)},
             {"times", times}});
}

std::string pauseLine(const Run& run) {
  return "{\"start\":" + secondsText(static_cast<double>(run.start) / 100) +
         ",\"end\":" + secondsText(static_cast<double>(run.end) / 100) + "}";
}

void runClasses(const Options& options, const Flags&, const std::filesystem::path& speechModel) {
  const std::vector<float> samples = readAudio(requiredPath("input", options));

  SpeechClassifier classifier(speechModel);
  classify(classifier, samples);
  if (auto failure = classifier.failure()) throw VoiceError::classifierFailed(*failure);

  std::vector<GateRow> rows = classifier.rows();
  sortRowsByStart(rows);
  // Every line is made before the first is printed, so a row that cannot be
  // written leaves no partial list behind.
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const GateRow& row : rows) {
    auto line = json::serialize(
        json::Object{{"dur", row.dur}, {"near", row.near}, {"speech", row.speech}, {"start", row.start}});
    if (!line) throw std::runtime_error("A speech row at " + std::to_string(row.start) + " s is not a finite number.");
    lines.push_back(std::move(*line));
  }
  for (const std::string& line : lines) printLine(line);
}

void runPauses(const Options& options, const Flags&, const std::filesystem::path& speechModel) {
  const MemoryTake take(readAudio(requiredPath("input", options)));
  const int64_t count = take.available();

  PauseSkip pauses;
  pauses.analyze(take, count);

  SpeechClassifier classifier(speechModel);
  classify(classifier, take.samples);

  const int64_t frames = count / 480;
  const Mask mask = pauses.skipMask(frames, TakeStatus::complete, padGate(classifier.rows(), frames, 30));
  for (const Run& run : runs(mask)) {
    if (run.value) printLine(pauseLine(run));
  }
}

}  // namespace nrv::voice
