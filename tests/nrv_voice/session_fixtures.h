// Shared by the restore session's tests and its probe program: takes on disk,
// classes files and a stand-in speech analyzer.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nrv_voice/dsp/speech_classifier.h"
#include "tests/nrv_voice/test_signals.h"

namespace nrv::test {

using voice::ResultsObserver;
using voice::SpeechClassifier;
using voice::StreamAnalyzer;

inline void appendSamples(const std::filesystem::path& file, const std::vector<float>& samples) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
}

// A classes file: one speech row over each range of seconds.
inline void writeClasses(const std::filesystem::path& file, const std::vector<std::pair<double, double>>& speech) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (auto [from, to] : speech) {
    out << "{\"dur\":" << (to - from) << ",\"near\":0,\"speech\":1,\"start\":" << from << "}\n";
  }
}

// Stands in for the speech model: records every buffer it is handed and
// reports one row per whole second fed, speech everywhere when `speech`.
class RecordingAnalyzer final : public StreamAnalyzer {
 public:
  struct Log {
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> buffers;  // (length, frame position)
    int completions = 0;
  };

  RecordingAnalyzer(ResultsObserver& observer, std::shared_ptr<Log> log, bool speech)
      : observer_(observer), log_(std::move(log)), speech_(speech) {}

  void analyze(std::span<const float> buffer, int64_t framePosition) override {
    {
      std::lock_guard guard(log_->lock);
      log_->buffers.emplace_back(static_cast<int64_t>(buffer.size()), framePosition);
    }
    const int64_t fed = framePosition + static_cast<int64_t>(buffer.size());
    for (; reported_ + 48000 <= fed; reported_ += 48000) report(reported_);
  }

  void completeAnalysis() override {
    {
      std::lock_guard guard(log_->lock);
      ++log_->completions;
    }
  }

 private:
  void report(int64_t at) {
    if (!speech_) return;
    observer_.didProduceResult({static_cast<double>(at) / 48000, 1.0, {{"speech", 1.0}}});
  }

  ResultsObserver& observer_;
  std::shared_ptr<Log> log_;
  bool speech_;
  int64_t reported_ = 0;
};

inline std::unique_ptr<SpeechClassifier> recordingClassifier(std::shared_ptr<RecordingAnalyzer::Log> log,
                                                             bool speech) {
  return std::make_unique<SpeechClassifier>([log, speech](ResultsObserver& observer) {
    return std::make_unique<RecordingAnalyzer>(observer, log, speech);
  });
}

}  // namespace nrv::test
