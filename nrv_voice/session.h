// The restore session: the engine of the stream and file commands.
//
// Turns a raw take, which may still be growing on disk, into a restored raw
// take piece by piece through the restorer. Around every step it keeps the
// disk guard, the speech classifier, the speech gate and the pause mask up to
// date, appends each restored piece to the restored file and rewrites the
// resume state beside it ("<restored>.json", atomically), so that a run
// stopped at any point continues where it stopped. In stream mode it paces
// itself so the network works at most 60 % of the time while the recording
// goes on.
//
// `restore()` returns once the take is finished and restored up to its last
// sample; `finish()` then makes the clear voice and the "done" values from the
// state this object holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/json_writer.h"
#include "nrv_voice/audio/disk_guard.h"
#include "nrv_voice/audio/take.h"
#include "nrv_voice/chain/clear_chain.h"
#include "nrv_voice/dsp/pause_skip.h"
#include "nrv_voice/dsp/speech_classifier.h"
#include "nrv_voice/dsp/speech_gate.h"
#include "nrv_voice/events.h"
#include "nrv_voice/restore/model_stft.h"
#include "nrv_voice/restore/restorer.h"

namespace nrv::voice {

// The files a session works with.
struct SessionPaths {
  std::filesystem::path model;                   // weights, for the float32 rerun
  std::filesystem::path restored;                // the restored raw take, resumed when it fits its state
  std::filesystem::path output;                  // the clear voice
  std::optional<std::filesystem::path> classes;  // classifier rows to use instead of the live classifier
};

struct SessionFlags {
  bool gate = true;        // restore only where the speech gate says speech (false with --no-skip)
  bool pauseSkip = false;  // also skip long pauses; only with `gate`
  bool modelOnly = false;  // the restored take itself is the output
  bool stream = false;     // pace the network while the recording goes on
};

// What the session reaches outside itself; tests replace parts of it.
struct SessionEnvironment {
  // Free space of a file's volume, for the disk guards of the restored file
  // and of the clear voice's writer.
  DiskGuard::CapacitySource capacity = availableCapacity;
  // The live speech classifier; unset: the speech model of the data folder.
  std::function<std::unique_ptr<SpeechClassifier>()> makeClassifier;
  // The float32 network from the weights file, for reruns of pieces that are
  // not finite; throws when it cannot be loaded. Unset: the tool's network.
  std::function<std::shared_ptr<PieceNetwork>(const std::filesystem::path&)> loadFloat32;
};

// The tool's network from the weights file in float32, run synchronously: the
// rerun of a piece that was not finite. Throws when the file cannot be loaded.
std::shared_ptr<PieceNetwork> loadFloat32Network(const std::filesystem::path& modelPath);

class RestoreSession {
 public:
  // Reads from the take at most this many samples for the classifier at once.
  static constexpr int64_t kClassifierRead = 480000;

  // `finished`: no more samples will come; `aborted`: the recording ended
  // without "finish". Both are asked from the session's thread and may read
  // flags other threads set. `take` and `model` must outlive the session.
  RestoreSession(FileTake& take, std::function<bool()> finished, std::function<bool()> aborted, PieceNetwork& model,
                 SessionPaths paths, SessionFlags flags, SessionEnvironment environment = {});
  ~RestoreSession();
  RestoreSession(const RestoreSession&) = delete;
  RestoreSession& operator=(const RestoreSession&) = delete;

  // Set-up and loop. Returns once the take is finished and restored to its
  // last sample. Raises VoiceError "aborted", "disk-low" (the restored file
  // emptied and the state file deleted first), "gate-failed" when the
  // classifier cannot start, and the errors of the files and the restorer;
  // the restored handle is closed whenever it raises.
  void restore();

  // The session's end, after `restore()`: fixes the restored file to the
  // take's length, makes the clear voice (the chain, or the restored take
  // itself with `modelOnly`) in "<output stem>.partial.<extension>", moves it
  // onto `output` and returns the "done" event. A failure removes the partial
  // file and leaves an earlier output untouched.
  json::Object finish();

  // What the tests look at.
  FileTake& take() { return take_; }
  Restorer& restorer() { return restorer_; }
  const std::filesystem::path& statePath() const { return stateFile_; }
  // The restored file, open for reading and writing; -1 once closed.
  int restoredDescriptor() const { return restoredFd_; }
  // Shared with the clean-up chain's progress events.
  ProgressClock::time_point& lastProgress() { return lastProgress_; }
  const Mask& speechGate() const { return gate_; }
  const Mask& skipMask() const { return skips_; }

 private:
  // What the clear voice's maker hands to the "done" event: the chain's
  // report, none with `modelOnly`.
  using ChainReport = std::optional<clear_chain::Report>;

  void setUp();
  // One turn of the loop; false when the loop ends.
  bool turn();
  void feedClassifier(int64_t available, bool finishedNow);
  void updateGate(const std::vector<GateRow>& rows, int64_t available, bool finishedNow);
  void appendPiece(const std::vector<float>& piece);
  [[noreturn]] void diskLow();
  // The clear voice of the take's first `samples` samples in the partial file,
  // moved onto the output.
  ChainReport makeClearVoice(int64_t samples, const std::vector<GateRow>& rows, const Mask& skips);
  json::Object doneEvent(int64_t samples, double modelSeconds, const Mask& skips, const ChainReport& report) const;
  void closeRestored();
  bool feedsClassifier() const { return flags_.gate || !flags_.modelOnly; }
  bool skipsPauses() const { return flags_.gate && flags_.pauseSkip; }

  FileTake& take_;
  std::function<bool()> finished_;
  std::function<bool()> aborted_;
  SessionPaths paths_;
  SessionFlags flags_;
  SessionEnvironment environment_;

  std::chrono::steady_clock::time_point start_;
  ModelSTFT stft_;
  Restorer restorer_;
  std::filesystem::path stateFile_;
  int restoredFd_ = -1;
  std::unique_ptr<SpeechClassifier> classifier_;
  std::optional<std::vector<GateRow>> givenRows_;
  ProgressClock::time_point lastProgress_ = kDistantPast;
  PauseSkip pauseAnalysis_;
  std::optional<DiskGuard> disk_;
  int64_t fed_ = 0;
  bool analysisCompleted_ = false;
  int64_t lastRowCount_ = -1;
  Mask gate_;
  Mask skips_;
};

}  // namespace nrv::voice
