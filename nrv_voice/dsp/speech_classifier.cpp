/*
 * Turns a stream of samples into one GateRow per analyzer result. feed() cuts its input into
 * slices for the analyzer, which calls back into didProduceResult() and didFail(); these store the
 * row condensed by gateRowFor() or the first failure. The rows, the fed count and the failure sit
 * behind lock_, as callbacks may come from the analyzer's thread. completed_ is used without the
 * lock, so feed() and complete() belong on one thread.
 */
#include "nrv_voice/dsp/speech_classifier.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/paths.h"
#include "nrv_voice/dsp/silero_vad.h"

namespace nrv::voice {
namespace {

const std::set<std::string>& speechLabels() {
  static const std::set<std::string> labels{"speech", "whispering", "shout", "yell", "singing", "rapping"};
  return labels;
}

const std::set<std::string>& nearSpeechLabels() {
  static const std::set<std::string> labels{"sigh",      "humming",   "laughter",        "cough",
                                            "breathing", "gasp",      "screaming",       "sneeze",
                                            "chuckle_chortle", "crying_sobbing", "babble"};
  return labels;
}

}  // namespace

GateRow gateRowFor(const ClassificationResult& result) {
  GateRow row{result.start, result.duration, 0.0, 0.0};
  for (const Classification& c : result.classifications) {
    // Confidences are not added up: "speech" at 0.2 and "singing" at 0.6 give 0.6. The running
    // score stands first in std::max, so a NaN confidence compares false and leaves it unchanged.
    if (speechLabels().count(c.identifier)) row.speech = std::max(row.speech, c.confidence);
    if (nearSpeechLabels().count(c.identifier)) row.near = std::max(row.near, c.confidence);
  }
  return row;
}

std::filesystem::path speechModelPath() { return nrv::dataDirectory() / "silero_vad_v5.safetensors"; }

SpeechClassifier::SpeechClassifier() : SpeechClassifier(speechModelPath()) {}

// Wrapping the load in a factory moves it into the try block of the constructor below, so a
// std::exception it raises ends up in failure_.
SpeechClassifier::SpeechClassifier(const std::filesystem::path& modelFile)
    : SpeechClassifier([modelFile](ResultsObserver& observer) { return makeSileroAnalyzer(modelFile, observer); }) {}

SpeechClassifier::SpeechClassifier(const StreamAnalyzerFactory& makeAnalyzer) {
  try {
    analyzer_ = makeAnalyzer(*this);
  } catch (const std::exception& e) {
    failure_ = e.what();
  }
}

// analyzer_ is declared last and so destroyed first, while the lock and the rows its callbacks use
// still exist.
SpeechClassifier::~SpeechClassifier() = default;

void SpeechClassifier::feed(std::span<const float> samples) {
  if (failure() || completed_ || samples.empty() || !analyzer_) return;
  for (size_t at = 0; at < samples.size();) {
    // 100 000 samples go out as 48 000, 48 000 and 4 000, at positions 0, 48 000 and 96 000 when
    // nothing was fed before.
    const size_t count = std::min<size_t>(kClassifierBufferFrames, samples.size() - at);
    int64_t position;
    {
      std::lock_guard guard(lock_);
      // Copied out so that the lock is free during analyze(): a callback on this same thread takes
      // the mutex too, and it is not recursive.
      position = fed_;
    }
    analyzer_->analyze(samples.subspan(at, count), position);
    {
      std::lock_guard guard(lock_);
      fed_ += static_cast<int64_t>(count);
    }
    at += count;
  }
}

void SpeechClassifier::complete() {
  if (completed_) return;
  // Set before the analyzer runs, so a second call returns at once even if completeAnalysis()
  // raised.
  completed_ = true;
  if (analyzer_ && !failure()) analyzer_->completeAnalysis();
}

std::vector<GateRow> SpeechClassifier::rows() const {
  std::lock_guard guard(lock_);
  return collected_;
}

int64_t SpeechClassifier::fed() const {
  std::lock_guard guard(lock_);
  return fed_;
}

std::optional<std::string> SpeechClassifier::failure() const {
  std::lock_guard guard(lock_);
  return failure_;
}

void SpeechClassifier::didProduceResult(const ClassificationResult& result) {
  const GateRow row = gateRowFor(result);
  std::lock_guard guard(lock_);
  collected_.push_back(row);
}

void SpeechClassifier::didFail(const std::string& description) {
  std::lock_guard guard(lock_);
  if (!failure_) failure_ = description;
}

void sortRowsByStart(std::vector<GateRow>& rows) {
  // NaN last, so the order stays strict and weak.
  std::stable_sort(rows.begin(), rows.end(), [](const GateRow& a, const GateRow& b) {
    // Testing a first makes two NaN rows equal in both directions, so they keep their order.
    if (std::isnan(a.start)) return false;
    if (std::isnan(b.start)) return true;
    return a.start < b.start;
  });
}

}  // namespace nrv::voice
