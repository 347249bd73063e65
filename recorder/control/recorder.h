// One recording session: from "start" to "stop" or "cancel".
//
// The command loop makes a Recorder for every "start" and keeps it until the
// recording is stopped or cancelled. start() resolves the source, opens every
// track's writer and capture, and arms the session; from then on every
// sample goes through the session's track router (capture/track_router.h),
// which the recorder opens and shuts as the session moves on. The first
// screen frame starts the clock and announces "started"; a 100 ms timer
// reports the microphone level; a failure that ends the recording is
// announced once as a fatal "error" event and asks the command loop to stop
// and save.
//
// Threads: the public operations are called from the command loop's thread
// (the main thread) one at a time; each does its state changes in one
// synchronous step on the samples queue, so events it causes precede its
// reply. Capture backends call in from threads of their own and only post
// onto the samples queue. Every field below is touched only on the samples
// queue, except where stop says otherwise.
#pragma once

#include <condition_variable>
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
#include "recorder/capture/recorder_error.h"
#include "recorder/capture/serial_queue.h"
#include "recorder/capture/track_router.h"
#include "recorder/control/recording_folder.h"
#include "recorder/control/source_kind.h"
#include "recorder/platform/platform.h"

namespace nrv::recorder {

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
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

  // Frames of each track that waited at most at once, and frames dropped,
  // by the track's key.
  using FlowStats = TrackRouter::FlowStats;
  std::map<std::string, FlowStats> flowStats() const;

  // Non-finite numbers replaced by 0, each named on standard error as
  // "not a finite number at <path>: <value>".
  static json::Value finiteJSON(const json::Value& value, const std::string& path);

 private:
  explicit Recorder(const Platform& platform);

  TrackRouter::Events routerEvents();
  void fail(std::exception_ptr error);
  // A complete screen frame: the event log follows a recorded window.
  void followWindow(const ScreenFrameInfo& info);
  // The recorded part of the source in pixels, and its scale in the video.
  void setSourceFrame(const Rect& frame, double scale);
  void arm(bool prepare);
  void levelTick();
  void stopLevelTimer();

  json::Object pauseOrResume(bool pause);

  // --- start steps ---
  struct StartOptions {
    int fps = 30;
    bool systemAudio = false;
    bool hideDesktopIcons = false;
  };
  void makeFolder(const std::string& folder);
  void startTracks(const nlohmann::json& command, const StartOptions& options);
  void startCapture();
  void startDevice(const nlohmann::json& source, int fps);
  void startScreen(const nlohmann::json& command, const StartOptions& options);
  ScreenSinks screenSinks();
  void startCamera(const std::string& cameraId, bool liveMatte);
  void startLiveMatte(int width, int height);
  void startMicrophone(const nlohmann::json& command, const std::string& microphoneId, bool systemAudio);
  void startVoiceTap();
  void startEvents(const nlohmann::json& source);
  // The connected device of that type and id, if there is one.
  std::optional<CaptureDeviceInfo> findDevice(MediaType type, const std::string& uniqueId);
  struct DeviceOutputs {
    bool video = false;
    bool audio = false;
  };
  void configureDevice(const std::string& uniqueId, Track track, DeviceOutputs outputs, int fps);
  CaptureSession& sessionOf(const std::string& uniqueId, std::unique_ptr<CaptureSession>& made);
  void addWriter(Track track, std::optional<int> width, std::optional<int> height, int fps, bool audio);
  SampleSink sinkFor(Track track, MediaKind kind);
  // Reports the failure a capture source calls back with, or `otherwise`
  // when it gives none.
  FailureSink failureSink(RecorderErrorCode code, std::string otherwise);
  std::unique_ptr<VoiceInput> startVoice(const std::string& uniqueId);

  // --- stop steps ---
  void endSession(double t);
  void closeEventLog(bool cancel, std::exception_ptr& pending);
  void takeMicrophoneInFlight(double t);
  void stopCapture();
  json::Object cancelFiles(std::exception_ptr pending);
  json::Object save(std::exception_ptr pending);
  void finishLiveMatte(double end);
  void finishWriters(double end, std::exception_ptr& pending);
  void finishVoiceTap();
  json::Object writeManifest();
  json::Object manifest() const;

  // Runs `task` on the samples queue and waits for it.
  void sync(const std::function<void()>& task) { queue_->sync(task); }
  // Posts a step onto the samples queue.
  void post(std::function<void(Recorder&)> step);

  const Platform platform_;
  std::function<void()> onFatal_;

  std::unique_ptr<ScreenStream> stream_;
  struct DeviceSession {
    std::string uniqueId;
    std::unique_ptr<CaptureSession> session;
  };
  std::vector<DeviceSession> sessions_;
  std::unique_ptr<VoiceInput> voice_;
  std::optional<RecordingFolder> folder_;
  std::unique_ptr<InputTap> tap_;
  std::unique_ptr<EventRecorder> events_;
  bool eventsEnabled_ = false;
  json::Object source_;
  // The screen's recorded rectangle in global points and its video size.
  Rect captured_;
  int outputWidth_ = 0;
  int outputHeight_ = 0;
  SourceKind kind_ = SourceKind::display;
  bool running_ = false;
  bool prepared_ = false;
  bool stopping_ = false;
  std::optional<RecorderError> fatal_;

  // The level timer: a thread that posts a tick every 100 ms until stopped.
  std::thread levelTimer_;
  std::mutex levelLock_;
  std::condition_variable levelWake_;
  bool levelStop_ = false;

  // Before the queue, so that it outlives every task of the queue.
  std::unique_ptr<TrackRouter> router_;
  // Last, so it is joined first and no task runs on a half-destroyed
  // recorder.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace nrv::recorder
