/*
 * Restores a take, possibly while it is still being recorded, and then makes the clear voice file
 * from it. restore sets up the files and the classifier, then repeats turn, which reads new
 * samples, updates the speech gate and pause mask and appends at most one restored piece. A state
 * file written after each piece lets a later run resume. finish must follow a restore that
 * returned normally, since it uses the open restored file and the classifier; it trims the file,
 * runs the closing chain and returns the final event. A failure in either closes the restored
 * file.
 */
#include "nrv_voice/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/resource.h>

#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/chain/clear_chain.h"
#include "nrv_voice/compute/array.h"
#include "nrv_voice/restore/restore_state.h"
#include "nrv_voice/restore/tf_restormer.h"
#include "nrv_voice/voice_error.h"

namespace nrv::voice {
namespace {

// Frames of the speech gate widened for pause skipping.
constexpr int64_t kPausePad = 30;
// Samples per mask frame. doneEvent counts 100 such frames to the second, so the two must change
// together.
constexpr int64_t kFrameSamples = 480;
// The network works at most this share of the wall-clock time while the
// recording goes on.
constexpr double kBusyShare = 0.6;

// Sample just past the latest row, in whole samples; rows whose times are not
// finite reach nowhere.
int64_t rowsEnd(const std::vector<GateRow>& rows, int64_t available) {
  double end = 0;
  for (const GateRow& row : rows) {
    const double e = row.start + row.dur;
    if (std::isfinite(e)) end = std::max(end, e);
  }
  const double samples = std::trunc(end * kSampleRate);
  // Written as a negation so that anything not below the available count, infinity included,
  // returns here; casting such a value to an integer would be undefined. At 48 000 samples a
  // second, rows ending at 2.5 s reach sample 120 000.
  if (!(samples < static_cast<double>(available))) return available;
  return std::max<int64_t>(0, static_cast<int64_t>(samples));
}

// Reads errno, so it belongs directly after the system call that failed.
[[noreturn]] void raiseSystemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

namespace {

// A network that owns its model, for the session's float32 holder.
class OwnedNetwork final : public PieceNetwork {
 public:
  explicit OwnedNetwork(std::unique_ptr<TFRestormer> model) : model_(std::move(model)), view_(*model_) {}
  compute::Array forward(const compute::Array& spectrum, int64_t band, bool estimate) override {
    return view_.forward(spectrum, band, estimate);
  }
  int64_t estimateBand(const compute::Array& spectrum) override { return view_.estimateBand(spectrum); }

 private:
  // Declared before view_, which refers to it: the model is constructed first and destroyed last.
  std::unique_ptr<TFRestormer> model_;
  TFRestormerNetwork view_;
};

}  // namespace

std::shared_ptr<PieceNetwork> loadFloat32Network(const std::filesystem::path& modelPath) {
  auto model = std::make_unique<TFRestormer>(modelPath, compute::Dtype::float32);
  return std::make_shared<OwnedNetwork>(std::move(model));
}

RestoreSession::RestoreSession(FileTake& take, std::function<bool()> finished, std::function<bool()> aborted,
                               PieceNetwork& model, SessionPaths paths, SessionFlags flags,
                               SessionEnvironment environment)
    : take_(take),
      finished_(std::move(finished)),
      aborted_(std::move(aborted)),
      paths_(std::move(paths)),
      flags_(flags),
      environment_(std::move(environment)),
      start_(std::chrono::steady_clock::now()),
      restorer_(model, stft_, PieceScheme::core(175, 12), BandMode::once),
      stateFile_(stateFileOf(paths_.restored)) {
  // The float32 network is loaded on the first piece that needs it; a load
  // that fails is tried again by the next one.
  auto load = environment_.loadFloat32 ? environment_.loadFloat32 : loadFloat32Network;
  // The network sits behind a second shared pointer so that copies of the fallback function share
  // one loaded model instead of each loading its own.
  auto holder = std::make_shared<std::shared_ptr<PieceNetwork>>();
  restorer_.fallback = [load, holder, modelPath = paths_.model]() -> std::shared_ptr<PieceNetwork> {
    if (!*holder) {
      try {
        *holder = load(modelPath);
      } catch (const std::exception&) {
        // The caller gets a null pointer rather than the load's exception.
        holder->reset();
      }
    }
    return *holder;
  };
}

RestoreSession::~RestoreSession() { closeRestored(); }

// Resetting the descriptor makes a second call harmless, as happens when diskLow has closed the
// file and restore closes it again.
void RestoreSession::closeRestored() {
  if (restoredFd_ >= 0) ::close(restoredFd_);
  restoredFd_ = -1;
}

// On success the restored file stays open, because finish still has to cut and flush it.
void RestoreSession::restore() {
  try {
    setUp();
    while (turn()) {
    }
  } catch (...) {
    closeRestored();
    throw;
  }
}

void RestoreSession::setUp() {
  if (!std::filesystem::exists(paths_.restored)) {
    // Opened without O_TRUNC, so a file that appears between the check and this call keeps its
    // samples.
    const int created = ::open(paths_.restored.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (created < 0) raiseSystemError("cannot create " + paths_.restored.string());
    ::close(created);
  }
  restoredFd_ = ::open(paths_.restored.c_str(), O_RDWR | O_CLOEXEC);
  if (restoredFd_ < 0) raiseSystemError("cannot open " + paths_.restored.string());

  // Takes the state when it fits the restored file and the restorer, then
  // cuts the file to what the restorer holds and positions the handle there.
  resumeRestoredTake(restorer_, restoredFd_, stateFile_);

  classifier_ = environment_.makeClassifier ? environment_.makeClassifier() : std::make_unique<SpeechClassifier>();
  // A classifier that cannot start ends the run here, before any piece is restored.
  if (auto failure = classifier_->failure()) throw VoiceError::gateCouldNotStart(*failure);
  if (paths_.classes) givenRows_ = readClassRows(*paths_.classes);

  lastProgress_ = kDistantPast;
  // turn uses disk_ without testing it, so setUp has to come first.
  disk_.emplace(10.0, environment_.capacity);
}

// One step of the loop; false means that the take has ended and all of it is restored. Aborts are
// noticed only at the start of a step, so a running piece or sleep delays them.
bool RestoreSession::turn() {
  if (aborted_()) throw VoiceError::aborted();
  try {
    disk_->check(paths_.restored);
  } catch (const VoiceError& error) {
    // diskLow throws by itself; the rethrow below serves the other error codes.
    if (error.code() == VoiceErrorCode::diskLow) diskLow();
    throw;
  }

  take_.refresh();
  // Asked once and reused, so that the feeding, the gate and the end given to the restorer agree
  // within this turn.
  const bool finishedNow = finished_();
  // Every sample written before the caller saw the end counts.
  if (finishedNow) take_.refresh();
  const int64_t available = take_.available();

  // Feeding comes before the rows are read, so the gate can use what the newest samples produced.
  if (feedsClassifier()) feedClassifier(available, finishedNow);
  const std::vector<GateRow> rows = givenRows_ ? *givenRows_ : classifier_->rows();
  updateGate(rows, available, finishedNow);

  const std::optional<int64_t> end = finishedNow ? std::optional<int64_t>(available) : std::nullopt;
  const std::optional<std::vector<float>> piece = restorer_.nextChunk(take_, gate_, skips_, end);
  if (piece) {
    appendPiece(*piece);
    // finished_ is asked again because the recording may have ended while the piece was computed,
    // and then there is no reason to hold back. A piece of 0.9 s is followed by 0.6 s of sleep,
    // 0.9 of 1.5 s being 60 %.
    if (flags_.stream && !finished_() && restorer_.lastPieceSeconds() > 0) {
      // Two thirds of the piece's own time: the network is busy at most 60 %.
      std::this_thread::sleep_for(
          std::chrono::duration<double>(restorer_.lastPieceSeconds() * (1.0 / kBusyShare - 1.0)));
    }
  } else {
    // The end of the recording alone is not enough: samples without a restored counterpart keep
    // the loop going.
    if (finishedNow && restorer_.written() >= available) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Reports come at most every half second while pieces arrive, and every five seconds or so when
  // waiting.
  if (secondsSince(lastProgress_) > (piece ? 0.5 : 5.0)) {
    lastProgress_ = ProgressClock::now();
    emitEvent({{"event", "progress"},
               {"phase", "restore"},
               {"restoredSeconds", static_cast<double>(restorer_.written()) / kSampleRate},
               {"takeSeconds", static_cast<double>(take_.available()) / kSampleRate}});
  }
  return true;
}

// fed_ carries over between turns, so the classifier gets the samples in order and without
// repeats.
void RestoreSession::feedClassifier(int64_t available, bool finishedNow) {
  while (fed_ < available) {
    const int64_t count = std::min(available - fed_, kClassifierRead);
    // The classifier cuts what it is handed into buffers of at most 48 000.
    classifier_->feed(take_.read(fed_, count));
    fed_ += count;
  }
  // Several turns can follow the end of the take while pieces are still due; the flag keeps
  // complete from being called twice.
  if (finishedNow && !analysisCompleted_) {
    classifier_->complete();
    analysisCompleted_ = true;
  }
}

// Rebuilds the gate when the number of rows changes, and on each turn after the end. Rows must
// therefore only be added: one altered in place would go unnoticed until the take finishes.
void RestoreSession::updateGate(const std::vector<GateRow>& rows, int64_t available, bool finishedNow) {
  const int64_t rowCount = static_cast<int64_t>(rows.size());
  const bool skipping = skipsPauses();
  if (rowCount == lastRowCount_ && !finishedNow) {
    // Same rows, growing take: the gate stays, only the pause analysis moves on.
    if (skipping) {
      // The mask is sized from the existing gate so that both cover the same frames.
      const int64_t frames = static_cast<int64_t>(gate_.size());
      pauseAnalysis_.analyze(take_);
      skips_ = pauseAnalysis_.skipMask(frames, TakeStatus::growing, padGate(rows, frames, kPausePad));
    } else {
      skips_.clear();
    }
    return;
  }

  // While the take grows, the gate stops where the classified rows end, since later samples have
  // no verdict yet. After the end it covers everything.
  const int64_t n = finishedNow ? available : rowsEnd(rows, available);
  const int64_t frames = n / kFrameSamples;
  // With the gate off every entry is true. The mask has one entry more than the whole frames: 48
  // 000 samples make 100 frames and 101 entries.
  gate_ = flags_.gate ? voice::speechGate(rows, frames) : Mask(static_cast<size_t>(frames + 1), true);
  lastRowCount_ = rowCount;
  if (skipping) {
    const int64_t gateFrames = static_cast<int64_t>(gate_.size());
    pauseAnalysis_.analyze(take_, finishedNow ? std::optional<int64_t>(available) : std::nullopt);
    skips_ = pauseAnalysis_.skipMask(gateFrames, finishedNow ? TakeStatus::complete : TakeStatus::growing,
                                     padGate(rows, gateFrames, kPausePad));
  } else {
    skips_.clear();
  }
}

// If the run stops between the two writes, the file is longer than the state says, and the next
// setUp cuts off the surplus.
void RestoreSession::appendPiece(const std::vector<float>& piece) {
  appendRaw(piece, restoredFd_);
  // The restored file holds the piece before the state says so.
  writeRestoreState(stateFile_, restorer_.snapshot());
}

void RestoreSession::diskLow() {
  // Nothing of this run is kept: a later run starts from scratch.
  if (::ftruncate(restoredFd_, 0) != 0) {
    // Ignored like the deletion below: "disk-low" is what the caller must see.
  }
  std::error_code ignored;
  std::filesystem::remove(stateFile_, ignored);
  closeRestored();
  throw VoiceError::diskLow();
}

json::Object RestoreSession::finish() {
  try {
    const int64_t m = take_.available();
    // A classifier that failed during the run is reported before any output is made from its rows.
    if (auto failure = classifier_->failure()) throw VoiceError::gateFailed(*failure);
    // Each sample takes 4 bytes, so 48 000 samples make 192 000. A longer file is cut, and a
    // shorter one is extended with zeros.
    if (::ftruncate(restoredFd_, static_cast<off_t>(m) * 4) != 0)
      raiseSystemError("cannot cut " + paths_.restored.string());
    if (::fsync(restoredFd_) != 0) raiseSystemError("cannot flush " + paths_.restored.string());
    // Taken before the chain runs. It is wall-clock time since construction, so waiting for the
    // recording and the throttling sleeps count too.
    const double modelSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();

    const bool skipping = skipsPauses();
    std::vector<GateRow> rows;
    // Output from the model alone needs no rows unless pauses are skipped.
    if (skipping || !flags_.modelOnly) rows = givenRows_ ? *givenRows_ : classifier_->rows();
    Mask finalSkips;
    if (skipping) {
      const int64_t frames = m / kFrameSamples;
      // No new analysis is needed: the last turn already ran it up to the end of the take. A
      // remainder shorter than 480 samples gets no frame.
      finalSkips = pauseAnalysis_.skipMask(frames, TakeStatus::complete, padGate(rows, frames, kPausePad));
    }
    const ChainReport report = makeClearVoice(m, rows, finalSkips);
    json::Object done = doneEvent(m, modelSeconds, finalSkips, report);
    closeRestored();
    return done;
  } catch (...) {
    closeRestored();
    throw;
  }
}

// Writes to a partial file next to the output, voice.partial.wav for voice.wav, and renames it
// when complete. Being in the same directory, the rename stays within one file system, and an
// earlier output survives a failure.
RestoreSession::ChainReport RestoreSession::makeClearVoice(int64_t samples, const std::vector<GateRow>& rows,
                                                           const Mask& skips) {
  const std::filesystem::path& output = paths_.output;
  std::filesystem::path partial = output;
  partial.replace_extension(".partial" + output.extension().string());
  ChainReport report;
  try {
    FileTake restoredTake(paths_.restored);
    if (flags_.modelOnly) {
      std::vector<float> restoredSamples = restoredTake.read(0, std::min(samples, restoredTake.available()));
      // Pads with silence when the restored file is short, so the output has the take's length.
      restoredSamples.resize(static_cast<size_t>(samples), 0.0f);
      writeAudio(restoredSamples, partial, SampleFormat::float32);
    } else {
      report = clear_chain::process(
          take_, restoredTake, samples, rows, skips, clear_chain::RoomTone::on, partial,
          [this, samples](double fraction) { emitChainProgress(lastProgress_, samples, fraction); },
          environment_.capacity);
    }
  } catch (...) {
    // The removal reports into an unused error code, so its failure cannot replace the exception
    // being passed on.
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw;
  }

  if (!std::filesystem::exists(partial)) {
    throw VoiceError::noOutputFile(availableCapacity(output).value_or(-1));
  }
  // rename(2) replaces an earlier output in one step: deleting it first
  // would lose it when the move then fails.
  if (::rename(partial.c_str(), output.c_str()) != 0) {
    // Saved first, because removing the partial file may change errno.
    const int error = errno;
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw std::system_error(error, std::generic_category(), "cannot move the clear voice to " + output.string());
  }
  return report;
}

json::Object RestoreSession::doneEvent(int64_t samples, double modelSeconds, const Mask& skips,
                                       const ChainReport& report) const {
  // Mask entries are hundredths of a second: 250 skipped frames give 2.5 s. A band that was never
  // set is reported as 0.
  json::Object done{
      {"event", "done"},
      {"output", paths_.output.string()},
      {"seconds", static_cast<double>(samples) / kSampleRate},
      {"scheme", restorer_.scheme().text()},
      {"pauseSkippedSeconds", static_cast<double>(std::count(skips.begin(), skips.end(), true)) / 100.0},
      {"pieces", static_cast<long long>(restorer_.pieces())},
      {"skippedSeconds", restorer_.skippedSeconds()},
      {"modelBusySeconds", restorer_.busySeconds()},
      {"modelSeconds", modelSeconds},
      {"band", static_cast<long long>(restorer_.band().value_or(0))},
      {"gpuPeakMemoryMB", static_cast<long long>(compute::peakMemory() / 1048576)},
  };
  // Empty when only the model's output was written, because the chain did not run.
  if (report) {
    // The chain's report under its own keys, but for its seconds.
    for (auto& [key, value] : clear_chain::reportJSON(*report)) done[key == "seconds" ? "chainSeconds" : key] = value;
  }
  // Unlike modelSeconds, this includes the chain.
  done["totalSeconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is taken as kilobytes, the unit Linux uses: 512 000 becomes 500 MB.
  done["peakResidentMB"] = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1048576.0;
  return done;
}

}  // namespace nrv::voice
