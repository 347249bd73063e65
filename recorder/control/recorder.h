// One recording session: from "start" to "stop" or "cancel".
//
// The command loop makes a Recorder for every "start" and keeps it until the
// recording is stopped or cancelled. start() resolves the source, opens every
// track's writer and capture, and arms the session; from then on every
// screen, system-audio, camera and microphone sample arrives on the session's
// serial samples queue, is placed on the session timeline, replaced by
// silence or a black picture while muted or hidden, handed to its track
// writer and then to the live matte, the clear-voice tap or the phone
// preview. The first screen frame starts the clock and announces "started";
// a 100 ms timer reports the microphone level; a failure that ends the
// recording is announced once as a fatal "error" event and asks the command
// loop to stop and save.
//
// Threads: the public operations are called from the command loop's thread
// (the main thread) one at a time; each does its state changes in one
// synchronous step on the samples queue, so events it causes precede its
// reply. Capture backends call in from threads of their own and only post
// onto the samples queue. Every field below is touched only on the samples
// queue, except where stop says otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "recorder/capture/event_log.h"
#include "recorder/capture/live_matte.h"
#include "recorder/capture/phone_preview.h"
#include "recorder/capture/recorder_error.h"
#include "recorder/capture/serial_queue.h"
#include "recorder/capture/session_clock.h"
#include "recorder/capture/track_intervals.h"
#include "recorder/capture/track_redactor.h"
#include "recorder/capture/voice_tap.h"
#include "recorder/control/recording_folder.h"
#include "recorder/control/track_writers.h"
#include "recorder/platform/platform.h"

namespace nrv::recorder {

// Whether a window shows the desktop's icons: an owned window at the
// desktop-icon layer ("hideDesktopIcons" leaves these out of the picture).
bool isDesktopIconWindow(const std::optional<std::string>& bundleId, int layer);

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  // Frames of one source waiting between its capture and its writer; more
  // are dropped and counted, so a slow writer never makes memory grow.
  static constexpr int kFramesInFlight = 6;
  // How long stop waits for one capture source to stop before going on
  // without it.
  static constexpr double kStopTimeout = 2.0;
  // The longest stop waits for the microphone's sound recorded before it.
  static constexpr double kMicCatchUpSeconds = 0.25;

  static std::shared_ptr<Recorder> create(const Platform& platform);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Called once, on the samples queue, after a fatal failure was announced.
  // Set before start.
  void setOnFatal(std::function<void()> onFatal) { onFatal_ = std::move(onFatal); }

  // "start": the whole command map; {"accepted": true}. On failure nothing
  // that it made stays behind (but the folder) and the error is thrown.
  json::Object start(const nlohmann::json& command);

  // The recording commands; each throws RecorderError.
  json::Object begin();
  json::Object externalStarted(const nlohmann::json& command);
  json::Object pause();
  json::Object resume();
  json::Object mute(bool on);
  json::Object camera(bool on);
  json::Object showPreview(bool on);

  // Ends the session: saved, giving the manifest (after the "stopped"
  // event), or with `cancel` every file it made deleted, giving
  // {"cancelled": true}. Throws the first failure of closing the files.
  json::Object stop(bool cancel);

  // Ends the recording with `error` as its fatal failure, from any thread.
  void failFromAnyThread(std::exception_ptr error);

  // Frames of a track that waited at most at once, and frames dropped
  // because kFramesInFlight waited already.
  struct FlowStats {
    int maxInFlight = 0;
    int64_t dropped = 0;
  };
  std::map<std::string, FlowStats> flowStats() const;

  // Level of a block of linear PCM, 0...1: the root mean square of every
  // 16-bit or 32-bit float sample it holds, 0 for anything else.
  static double rms(const Sample& sample);

  // Non-finite numbers replaced by 0, each named on standard error as
  // "not a finite number at <path>: <value>".
  static json::Value finiteJSON(const json::Value& value, const std::string& path);

 private:
  explicit Recorder(const Platform& platform);

  // --- sample routing (samples queue) ---
  // What capture threads call: counts the frame in flight and posts it.
  void deliver(const std::string& track, bool audio, Sample sample, double host);
  void consume(const Sample& sample, const std::string& track, bool audio, double host);
  void fail(std::exception_ptr error);
  void deliverScreen(Sample frame, const ScreenFrameInfo& info);
  // Whether the frame is a whole picture; follows a recorded window's moves.
  bool onScreenFrame(const Sample& frame, const ScreenFrameInfo& info);
  void offerPreview(const Sample& frame, double host);
  void arm(bool prepare);
  void levelTick();
  void stopLevelTimer();

  json::Object pauseOrResume(bool pause);

  // --- start steps ---
  void startChecked(const nlohmann::json& command, const std::string& kind, bool systemAudio, bool hideDesktopIcons,
                    int fps);
  void startDevice(const nlohmann::json& source, int fps);
  void startScreen(const nlohmann::json& command, const nlohmann::json& source, const std::string& kind,
                   bool systemAudio, bool hideDesktopIcons, int fps);
  void startCamera(const std::string& cameraId, bool liveMatte);
  void startMicrophone(const nlohmann::json& command, const std::string& microphoneId, const std::string& kind,
                       bool systemAudio);
  void startEvents(const nlohmann::json& source);
  // The connected device of that type and id, if there is one.
  std::optional<CaptureDeviceInfo> findDevice(MediaType type, const std::string& uniqueId);
  void configureDevice(const std::string& uniqueId, const std::string& track, bool video, bool audio, int fps);
  void addWriter(const std::string& track, std::optional<int> width, std::optional<int> height, int fps, bool audio);
  SampleSink sinkFor(const std::string& track, bool audio);
  std::unique_ptr<VoiceInput> startVoice(const std::string& uniqueId);

  // --- stop steps ---
  void takeMicrophoneInFlight(double t);
  void stopCapture();
  json::Object cancelFiles(std::exception_ptr pending);
  json::Object save(std::exception_ptr pending);
  json::Object manifest() const;

  // Runs `task` on the samples queue and waits for it.
  void sync(const std::function<void()>& task) { queue_->sync(task); }
  // Posts a step onto the samples queue.
  void post(std::function<void(Recorder&)> step);

  const Platform platform_;
  std::function<void()> onFatal_;

  SessionClock clock_;
  TrackIntervals micMuted_;
  TrackIntervals cameraOff_;
  TrackRedactor redactor_;
  std::unique_ptr<ScreenStream> stream_;
  struct DeviceSession {
    std::string uniqueId;
    std::unique_ptr<CaptureSession> session;
  };
  std::vector<DeviceSession> sessions_;
  std::unique_ptr<VoiceInput> voice_;
  // Made with the recorder, gone before stop returns; its frames come back
  // through the samples queue, so it is touched only there.
  std::unique_ptr<PhonePreview> preview_;
  TrackFiles files_;  // writers, manifest entries, owned files
  std::optional<RecordingFolder> folder_;
  struct PendingScreen {
    int fps = 30;
    bool audio = false;
  };
  std::optional<PendingScreen> pendingScreen_;
  std::unique_ptr<VoiceTap> voiceTap_;
  std::unique_ptr<LiveMatte> liveMatte_;
  std::unique_ptr<InputTap> tap_;
  std::unique_ptr<EventRecorder> events_;
  bool eventsEnabled_ = false;
  json::Object source_;
  // The screen's recorded rectangle in global points and its video size.
  Rect captured_;
  int outputWidth_ = 0;
  int outputHeight_ = 0;
  std::string kind_;
  bool running_ = false;
  bool prepared_ = false;
  std::optional<Sample> lastScreen_;
  bool stopping_ = false;
  // Stop's moment while stop waits for the microphone's block in flight:
  // from then on only microphone sound recorded before it is taken, and
  // `micCaughtUp_` says a taken block reached it.
  std::optional<double> closingAt_;
  bool micCaughtUp_ = false;
  std::optional<RecorderError> fatal_;
  double startedAtUnixMs_ = 0;
  double micLevel_ = 0;
  int screenFPS_ = 30;

  // Frames in flight and frames dropped, by track; capture threads and the
  // samples queue.
  struct FlowCount {
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::atomic<int64_t> dropped{0};

    // Counts one more frame in flight; false, counting it dropped, when
    // kFramesInFlight wait already.
    bool enter();
  };
  std::map<std::string, FlowCount> flow_;

  // The level timer: a thread that posts a tick every 100 ms until stopped.
  std::thread levelTimer_;
  std::mutex levelLock_;
  std::condition_variable levelWake_;
  bool levelStop_ = false;

  // Last, so it is joined first and no task runs on a half-destroyed
  // recorder.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace nrv::recorder
