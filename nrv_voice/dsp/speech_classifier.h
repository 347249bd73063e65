// The speech classifier: where a take holds speech, one row per result window.
//
// A sound analyzer is fed 48 kHz mono samples and reports, per window of
// 0.975 s starting every 0.24375 s (overlap 0.75), confidences for named
// labels. `SpeechClassifier` feeds it and condenses every result into a
// `GateRow`. Failures never raise here: the first one is stored and the caller
// decides what it means.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nrv::voice {

struct GateRow {
  double start = 0;   // seconds from the take's first sample
  double dur = 0;     // seconds
  double speech = 0;  // highest confidence among the speech labels, 0 when none
  double near = 0;    // highest confidence among the near-speech labels, 0 when none

  bool operator==(const GateRow&) const = default;
};

// Result windows: 46 800 / 48 000 s long, one every quarter of that.
inline constexpr int64_t kClassifierWindowFrames = 46800;
inline constexpr int64_t kClassifierHopFrames = 11700;
// The classifier is handed buffers of at most this many samples.
inline constexpr int64_t kClassifierBufferFrames = 48000;

struct Classification {
  std::string identifier;
  double confidence = 0;
};

struct ClassificationResult {
  double start = 0;     // seconds
  double duration = 0;  // seconds
  std::vector<Classification> classifications;
};

// The highest confidence per label set ("speech", "whispering", "shout", "yell",
// "singing", "rapping"; and the near-speech sounds "sigh", "laughter",
// "breathing", ...), labels compared exactly; other labels are ignored.
GateRow gateRowFor(const ClassificationResult& result);

// Receives what an analyzer finds, on the thread the analyzer runs on.
class ResultsObserver {
 public:
  virtual ~ResultsObserver() = default;
  virtual void didProduceResult(const ClassificationResult& result) = 0;
  virtual void didFail(const std::string& description) = 0;
};

// A sound analyzer over a stream of 48 kHz mono samples.
class StreamAnalyzer {
 public:
  virtual ~StreamAnalyzer() = default;
  // The next buffer, starting at sample `framePosition` of the stream.
  virtual void analyze(std::span<const float> buffer, int64_t framePosition) = 0;
  // Delivers the results of whatever was fed and not yet reported, then returns.
  virtual void completeAnalysis() = 0;
};

// Makes the analyzer for an observer; throws std::exception when it cannot.
using StreamAnalyzerFactory = std::function<std::unique_ptr<StreamAnalyzer>(ResultsObserver&)>;

// The model the default analyzer loads: data/silero_vad_v5.safetensors.
std::filesystem::path speechModelPath();

class SpeechClassifier final : public ResultsObserver {
 public:
  // The speech-detection model from `speechModelPath()`.
  SpeechClassifier();
  explicit SpeechClassifier(const std::filesystem::path& modelFile);
  // Any analyzer (tests). A factory that throws leaves the classifier failed.
  explicit SpeechClassifier(const StreamAnalyzerFactory& makeAnalyzer);
  ~SpeechClassifier() override;
  SpeechClassifier(const SpeechClassifier&) = delete;
  SpeechClassifier& operator=(const SpeechClassifier&) = delete;

  // Hands the samples over in buffers of at most 48 000 at the running frame
  // position. Does nothing once failed or completed.
  void feed(std::span<const float> samples);
  // Ends the stream; returns after the last row was delivered.
  void complete();

  // The rows so far, in the order the analyzer delivered them.
  std::vector<GateRow> rows() const;
  int64_t fed() const;
  // The first reason the analysis cannot go on; once set it stays.
  std::optional<std::string> failure() const;

  void didProduceResult(const ClassificationResult& result) override;
  void didFail(const std::string& description) override;

 private:
  mutable std::mutex lock_;
  std::vector<GateRow> collected_;
  int64_t fed_ = 0;
  std::optional<std::string> failure_;
  bool completed_ = false;
  std::unique_ptr<StreamAnalyzer> analyzer_;
};

// Rows of a classes file: one GateRow JSON object per line ("start", "dur",
// "speech", "near", all numbers; other keys ignored), empty lines skipped, in
// the file's order. Throws std::runtime_error when the file cannot be read or
// a line cannot be decoded.
std::vector<GateRow> readClassRows(const std::filesystem::path& file);

// Ascending by start; rows with equal starts keep their order.
void sortRowsByStart(std::vector<GateRow>& rows);

}  // namespace nrv::voice
