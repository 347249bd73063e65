// Where every sample of a recording goes: from its capture to its track.
//
// Capture threads hand samples to deliver(); the router counts the pictures
// in flight (a slow writer costs dropped pictures, never memory) and posts
// each sample onto the session's samples queue. There it is placed on the
// session timeline (the first screen picture starts the clock), replaced by
// silence or a black picture while the microphone is muted or the camera
// hidden, handed to its track's writer and, once the writer took it, to the
// clear-voice tap (microphone) or the live matte (camera); a phone's screen
// also feeds the preview. The microphone's level is gathered on the way.
//
// The router decides nothing about the session: the recorder opens and
// shuts its gate as its commands move the session on, and hears about a
// failure through `Events::failed`.
//
// Threads: deliver() and deliverScreen() from any thread; everything else on
// the samples queue, except where stop says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "recorder/capture/live_matte.h"
#include "recorder/capture/phone_preview.h"
#include "recorder/capture/serial_queue.h"
#include "recorder/capture/session_clock.h"
#include "recorder/capture/track.h"
#include "recorder/capture/track_intervals.h"
#include "recorder/capture/track_redactor.h"
#include "recorder/capture/track_writers.h"
#include "recorder/capture/voice_tap.h"
#include "recorder/platform/platform.h"

namespace nrv::recorder {

class TrackRouter {
 public:
  // Pictures of one track waiting between their capture and their writer;
  // more are dropped and counted.
  static constexpr int kFramesInFlight = 6;

  // What the router tells the recorder, on the samples queue.
  struct Events {
    // The clock started at `host` (the first screen picture, or startClock).
    std::function<void(double host)> started;
    // Writing a sample failed; the recording cannot go on.
    std::function<void(std::exception_ptr error)> failed;
    // The phone's screen has its first picture, of `frame` (pixels); its
    // writer records it `scale` times that size.
    std::function<void(const Rect& frame, double scale)> screenSized;
    // A complete screen picture arrived with this information.
    std::function<void(const ScreenFrameInfo& info)> screenInfo;
  };

  // What reaches the tracks.
  enum class Gate {
    shut,     // nothing (before start, and from stop on)
    holding,  // prepared: only the newest screen picture is kept, for "begin"
    open,     // recording
  };

  // The screen's picture rate, and whether the screen is a phone's, whose
  // pictures also feed the preview.
  struct Settings {
    int screenFps = 30;
    bool screenIsPhone = false;
  };

  // `queue` is the samples queue and outlives the router's tasks.
  TrackRouter(SerialQueue& queue, std::unique_ptr<PhonePreview> preview, Events events);

  // --- from any thread ---
  void deliver(Track track, MediaKind kind, Sample sample, double host);
  // A screen picture: routed only once complete.
  void deliverScreen(Sample frame, const ScreenFrameInfo& info);

  // Pictures of a track that waited at most at once, and pictures dropped
  // because kFramesInFlight waited already.
  struct FlowStats {
    int maxInFlight = 0;
    int64_t dropped = 0;
  };
  std::map<Track, FlowStats> flowStats() const;

  // --- set-up, before capture runs ---
  void configure(const Settings& settings) { settings_ = settings; }
  TrackFiles& files() { return files_; }
  const TrackFiles& files() const { return files_; }
  void addWriter(Track track, std::optional<int> width, std::optional<int> height, int fps, bool audio,
                 const AssetWriterFactory& open);
  bool records(Track track) const { return files_.writers.count(track) > 0; }
  // The phone's screen writer waits for its first picture to know its size.
  void addScreenWriterAtFirstFrame(int fps, bool audio, AssetWriterFactory open);
  void setLiveMatte(std::unique_ptr<LiveMatte> matte) { liveMatte_ = std::move(matte); }
  void setVoiceTap(std::unique_ptr<VoiceTap> tap) { voiceTap_ = std::move(tap); }

  // --- the session's state, set by the recorder ---
  void setGate(Gate gate);
  // After a failure nothing more is written (the preview goes on until stop).
  void halt() { halted_ = true; }
  // The held screen picture, taken ("begin" makes it the first).
  std::optional<Sample> takeHeldScreen();
  // Routes a sample at once, as if it had been delivered.
  void route(const Sample& sample, Track track, MediaKind kind, double host);
  // Starts the clock at `host`, the recording having started at that wall
  // clock time; announces it through `Events::started`.
  void startClock(double host, double startedAtUnixMs);
  // From now on only microphone sound recorded before `host` is taken;
  // micCaughtUp() says a taken block reached it.
  void closeAt(double host);
  bool micCaughtUp() const { return micCaughtUp_; }
  void mute(bool on, double host);
  void hideCamera(bool hidden, double host) { cameraOff_.set(hidden, host); }
  void setPreviewOn(bool on) { preview_->setOn(on); }
  // Ends the preview; the picture in hand is still sent.
  void endPreview() { preview_.reset(); }
  // The loudest level since the last call, 0...1.
  double takeMicLevel();

  SessionClock& clock() { return clock_; }
  const SessionClock& clock() const { return clock_; }
  const TrackIntervals& micMuted() const { return micMuted_; }
  const TrackIntervals& cameraOff() const { return cameraOff_; }
  double startedAtUnixMs() const { return startedAtUnixMs_; }

  // For stop, once capture stopped.
  std::unique_ptr<LiveMatte> takeLiveMatte() { return std::move(liveMatte_); }
  std::unique_ptr<VoiceTap> takeVoiceTap() { return std::move(voiceTap_); }

  // Level of a block of linear PCM, 0...1: the root mean square of every
  // 16-bit or 32-bit float sample it holds, 0 for anything else.
  static double rms(const Sample& sample);

 private:
  // Frames in flight and frames dropped, of one track.
  struct FlowCount {
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::atomic<int64_t> dropped{0};

    // Counts one more frame in flight; false, counting it dropped, when
    // kFramesInFlight wait already.
    bool enter();
  };

  bool admits(Track track, MediaKind kind, double host) const;
  void startClockAtFirstScreen(double host);
  // The sample as recorded: silent while muted, black while hidden.
  std::optional<Sample> redacted(const Sample& sample, Track track, double host);
  // False when the phone's screen writer could not be made or the picture
  // is too small for it.
  bool makePendingScreenWriter(const Sample& frame);
  // False when the writer failed.
  bool write(const Sample& sample, Track track, MediaKind kind, double t, double host);
  void handOn(const Sample& sample, Track track, MediaKind kind, double t);
  double endOf(const Sample& sample, Track track, MediaKind kind, double t) const;
  void offerPreview(const Sample& frame, double host);

  SerialQueue& queue_;
  Events events_;
  Settings settings_;
  Gate gate_ = Gate::shut;
  bool halted_ = false;

  SessionClock clock_;
  double startedAtUnixMs_ = 0;
  TrackIntervals micMuted_;
  TrackIntervals cameraOff_;
  TrackRedactor redactor_;
  TrackFiles files_;
  struct PendingScreen {
    int fps = 30;
    bool audio = false;
    AssetWriterFactory open;
  };
  std::optional<PendingScreen> pendingScreen_;
  std::optional<Sample> heldScreen_;
  std::optional<double> closingAt_;
  bool micCaughtUp_ = false;
  double micLevel_ = 0;

  std::unique_ptr<VoiceTap> voiceTap_;
  std::unique_ptr<LiveMatte> liveMatte_;
  // Its pictures come back through the samples queue, so it is touched only
  // there.
  std::unique_ptr<PhonePreview> preview_;

  std::map<Track, FlowCount> flow_;
};

}  // namespace nrv::recorder
