#include "nrv_voice/dsp/speech_classifier.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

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
    if (speechLabels().count(c.identifier)) row.speech = std::max(row.speech, c.confidence);
    if (nearSpeechLabels().count(c.identifier)) row.near = std::max(row.near, c.confidence);
  }
  return row;
}

std::filesystem::path speechModelPath() { return nrv::dataDirectory() / "silero_vad_v5.safetensors"; }

SpeechClassifier::SpeechClassifier() : SpeechClassifier(speechModelPath()) {}

SpeechClassifier::SpeechClassifier(const std::filesystem::path& modelFile)
    : SpeechClassifier([modelFile](ResultsObserver& observer) { return makeSileroAnalyzer(modelFile, observer); }) {}

SpeechClassifier::SpeechClassifier(const StreamAnalyzerFactory& makeAnalyzer) {
  try {
    analyzer_ = makeAnalyzer(*this);
  } catch (const std::exception& e) {
    failure_ = e.what();
  }
}

SpeechClassifier::~SpeechClassifier() = default;

void SpeechClassifier::feed(std::span<const float> samples) {
  if (failure() || completed_ || samples.empty() || !analyzer_) return;
  for (size_t at = 0; at < samples.size();) {
    const size_t count = std::min<size_t>(kClassifierBufferFrames, samples.size() - at);
    int64_t position;
    {
      std::lock_guard guard(lock_);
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

std::vector<GateRow> readClassRows(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("The file " + file.string() + " cannot be read: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("The file " + file.string() + " cannot be read.");

  std::vector<GateRow> rows;
  std::istringstream lines(text.str());
  std::string line;
  size_t number = 0;
  while (std::getline(lines, line, '\n')) {
    ++number;
    if (line.empty()) continue;
    const std::string where = file.string() + " line " + std::to_string(number);
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error(where + " is not JSON: " + e.what());
    }
    if (!value.is_object()) throw std::runtime_error(where + " is not a JSON object.");
    auto number_of = [&](const char* key) {
      const auto it = value.find(key);
      if (it == value.end()) throw std::runtime_error(where + " has no \"" + key + "\".");
      if (!it->is_number()) throw std::runtime_error(where + ": \"" + key + "\" is not a number.");
      return it->get<double>();
    };
    rows.push_back({number_of("start"), number_of("dur"), number_of("speech"), number_of("near")});
  }
  return rows;
}

void sortRowsByStart(std::vector<GateRow>& rows) {
  // NaN last, so the order stays strict and weak.
  std::stable_sort(rows.begin(), rows.end(), [](const GateRow& a, const GateRow& b) {
    if (std::isnan(a.start)) return false;
    if (std::isnan(b.start)) return true;
    return a.start < b.start;
  });
}

}  // namespace nrv::voice
