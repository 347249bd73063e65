/*
 * Simulates a camera, a microphone and a phone with paced test pictures and sine tones, and with
 * faults that can be set for each device. SyntheticDevices keeps the devices, defaults and faults
 * in a State that it shares with its sessions; open() copies the model and the faults, so later
 * fault settings reach only later sessions. Outputs must be added before start(), which runs one
 * paced thread for each from a common origin. A session that vanishes marks its device in the
 * State, which takes it out of the listings and makes open() fail.
 */
#include "recorder/platform/synthetic/synthetic_devices.h"

#include <algorithm>
#include <atomic>

#include "recorder/platform/block_stamps.h"
#include "recorder/platform/host_clock.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/synthetic/synthetic_pacing.h"
#include "recorder/platform/synthetic/synthetic_pattern.h"

namespace nrv::recorder {
namespace {

constexpr int kAudioRate = 48000;
constexpr int kAudioBlock = 480;  // 10 ms

// What a device delivers once it is opened.
struct DeviceModel {
  CaptureDeviceInfo info;
  MediaType type = MediaType::video;
  // The size of its pictures, known to the listing or not.
  int frameWidth = 0;
  int frameHeight = 0;
  PatternTint tint = PatternTint::camera;
  bool fixedRate = false;  // delivers 30 a second whatever is asked
  // Its sound.
  int channels = 0;
  double toneHz = 0;
  double toneDbfs = 0;
};

std::vector<DeviceModel> models() {
  DeviceModel camera;
  camera.info = {SyntheticDevices::kCameraId, "Synthetic Camera", true, false, 1280, 720};
  camera.type = MediaType::video;
  camera.frameWidth = 1280;
  camera.frameHeight = 720;
  camera.tint = PatternTint::camera;
  DeviceModel microphone;
  microphone.info = {SyntheticDevices::kMicrophoneId, "Synthetic Microphone", false, true, 0, 0};
  microphone.type = MediaType::audio;
  microphone.channels = 1;
  microphone.toneHz = 440;
  microphone.toneDbfs = -12;
  DeviceModel phone;
  // The listing gives 0 by 0 although the session draws 1080 by 1920, so the size can be learned
  // only from the frames.
  phone.info = {SyntheticDevices::kPhoneId, "Synthetic Phone", true, true, 0, 0};
  phone.type = MediaType::muxed;
  phone.frameWidth = 1080;
  phone.frameHeight = 1920;
  phone.tint = PatternTint::phone;
  phone.fixedRate = true;
  phone.channels = 2;
  phone.toneHz = 660;
  phone.toneDbfs = -20;
  return {camera, microphone, phone};
}

// Times are seconds since the session's start; an unset one never happens.
struct Faults {
  bool notRunning = false;
  std::optional<double> vanishAfter;
  std::optional<double> failAfter;
  std::optional<double> backlogAfter;
};

}  // namespace

// The mutex guards every other member. Sessions hold the State by shared pointer, so it stays
// valid for them even when the SyntheticDevices object goes first.
struct SyntheticDevices::State {
  std::mutex mutex;
  std::vector<DeviceModel> devices = models();
  std::optional<std::string> defaultVideo = kCameraId;
  std::optional<std::string> defaultAudio = kMicrophoneId;
  int enablePhonesCalls = 0;
  std::set<std::string> busy;
  std::set<std::string> vanished;
  std::map<std::string, Faults> faults;

  // Takes no lock, so the caller must hold the mutex. A phone stays hidden until enablePhones()
  // has been called at least once.
  bool listed(const DeviceModel& d) const {
    if (vanished.count(d.info.uniqueId) > 0) return false;
    return d.type != MediaType::muxed || enablePhonesCalls > 0;
  }
};

namespace {

class SyntheticSession final : public CaptureSession {
 public:
  SyntheticSession(DeviceModel model, Faults faults, FailureSink failed, std::shared_ptr<SyntheticDevices::State> state)
      : model_(std::move(model)), faults_(faults), failed_(std::move(failed)), state_(std::move(state)) {}

  // The paced threads use this object, and stamps_ is destroyed before audio_, so both threads
  // have to stop before any member goes.
  ~SyntheticSession() override { stop(); }

  bool addVideoOutput(int fps, SampleSink sink) override {
    std::lock_guard lock(mutex_);
    // A second output of the same kind, or one added after start(), is refused: the threads read
    // the sinks without the lock, so these must not change any more.
    if (!model_.info.hasVideo || videoSink_ || started_) return false;
    // A rate outside 1 to 60 falls back to 30: a camera asked for 120 delivers 30, and so does the
    // phone asked for 60.
    fps_ = model_.fixedRate || fps < 1 || fps > 60 ? 30 : fps;
    videoSink_ = std::move(sink);
    return true;
  }

  bool addAudioOutput(SampleSink sink) override {
    std::lock_guard lock(mutex_);
    if (!model_.info.hasAudio || audioSink_ || started_) return false;
    audioSink_ = std::move(sink);
    return true;
  }

  void start() override {
    std::lock_guard lock(mutex_);
    // stop() does not clear started_, so a session can be started only once.
    if (started_) return;
    started_ = true;
    // start() returns normally here, but running() stays false, no sample comes and no failure is
    // reported; a caller notices only by asking running().
    if (faults_.notRunning) return;
    running_ = true;
    std::shared_ptr<const TestPattern> pattern;
    if (videoSink_) pattern = std::make_shared<TestPattern>(model_.frameWidth, model_.frameHeight, model_.tint);
    // Taken after the pattern is built, so that building it does not make the first frames late.
    // Both threads count from this one origin, which keeps picture and sound on the same time
    // line.
    const double origin = hostSeconds();
    if (videoSink_) {
      // Frames are stamped on their schedule, as a device clock does, so the
      // thread's wake-up jitter never shows in their timing.
      video_.start(origin, 1.0 / fps_, PacedThread::Late::skip, [this, pattern, fps = fps_](int64_t index, double due) {
        // Fault times are held against the schedule, not the clock, so a run is repeatable: at 30
        // fps, a fault at 1.5 s is first met by frame 45.
        const double elapsed = static_cast<double>(index) / fps;
        return gate_.pass(
            endsAt(elapsed),
            [&] { videoSink_(videoSample(pattern->draw(index), videoTime(due), MediaTime{1, fps}), due); },
            [this, elapsed] { reportEnd(elapsed); });
      });
    }
    if (audioSink_) {
      // Late blocks are delivered, not skipped as pictures are: handed_ grows with each delivery,
      // so a dropped block would leave the frame count behind the due times given to stamps_.
      audio_.start(origin, static_cast<double>(kAudioBlock) / kAudioRate, PacedThread::Late::deliverAll,
                   [this](int64_t index, double due) {
                     const double elapsed = static_cast<double>(index * kAudioBlock) / kAudioRate;
                     return gate_.pass(
                         endsAt(elapsed), [&] { deliverSound(elapsed, due); },
                         [this, elapsed] { reportEnd(elapsed); });
                   });
    }
  }

  bool running() override { return running_.load(); }

  void stop() override {
    // The gate closes before the threads stop, so that a delivery falling due in between meets a
    // closed gate.
    gate_.close();
    video_.stop();
    audio_.stop();
    running_ = false;
  }

 private:
  // Whether the device vanishes or the session breaks `elapsed` host seconds
  // after its start.
  bool endsAt(double elapsed) const {
    return vanishesAt(elapsed) || (faults_.failAfter && elapsed >= *faults_.failAfter);
  }
  bool vanishesAt(double elapsed) const { return faults_.vanishAfter && elapsed >= *faults_.vanishAfter; }

  // One block of sound, due at `due`: the device's clock puts its first
  // frame there, and it was read when its last frame was recorded. Once,
  // a backlog comes first, handed over with it at once, as a device that
  // stalled or sat idle does; every block is stamped by the same model as
  // a sound server's.
  void deliverSound(double elapsed, double due) {
    // A block due at 2.00 s is read at 2.01 s.
    const double read = due + static_cast<double>(kAudioBlock) / kAudioRate;
    int64_t backlog = 0;
    if (faults_.backlogAfter && !backlogGiven_ && elapsed >= *faults_.backlogAfter) {
      backlogGiven_ = true;
      // The loop below hands over whole blocks, so the backlog has to be a multiple of kAudioBlock
      // for handed_ to agree with the positions given to stamps_.
      backlog = static_cast<int64_t>(SyntheticDevices::kBacklogSeconds * kAudioRate);
    }
    // Positions count frames since the start, and the backlog lies before the block that is due.
    // With 48000 frames handed and a backlog of 4800, the due block runs from 52800 to 53280, and
    // the loop delivers 11 blocks.
    stamps_.measured(handed_ + backlog, due);
    stamps_.read(handed_ + backlog + kAudioBlock, read);
    const auto format = AudioFormat::float32(kAudioRate, static_cast<uint32_t>(model_.channels));
    for (int64_t left = backlog + kAudioBlock; left > 0; left -= kAudioBlock) {
      // Starting each block at handed_ keeps the tone continuous from block to block, through the
      // backlog too.
      auto bytes = sineBlock(model_.toneHz, model_.toneDbfs, kAudioRate, model_.channels, handed_, kAudioBlock);
      const double host = stamps_.next(kAudioBlock);
      handed_ += kAudioBlock;
      audioSink_(audioSample(format, std::move(bytes), audioTime(host, kAudioRate)), host);
    }
  }

  void reportEnd(double elapsed) {
    // Cleared before the failure callback, so a callback that asks running() already gets false.
    running_ = false;
    // Decided from the same elapsed time that endsAt() was given. When both faults are due,
    // vanishing wins over the broken session.
    const bool vanished = vanishesAt(elapsed);
    if (vanished) {
      // The lock ends with this block, before failed_ is called, so the callback may call
      // SyntheticDevices without deadlocking on this mutex.
      std::lock_guard lock(state_->mutex);
      state_->vanished.insert(model_.info.uniqueId);
    }
    if (!failed_) return;
    failed_(std::make_exception_ptr(vanished
                                        ? PlatformError(PlatformErrorKind::deviceNotConnected,
                                                        "The device was disconnected.")
                                        : PlatformError(PlatformErrorKind::captureFailed,
                                                        "The capture session stopped running.")));
  }

  const DeviceModel model_;
  const Faults faults_;
  const FailureSink failed_;
  const std::shared_ptr<SyntheticDevices::State> state_;
  // Guards the setup calls and start(); the delivery threads and stop() do not take it.
  std::mutex mutex_;
  int fps_ = 30;
  SampleSink videoSink_;
  SampleSink audioSink_;
  bool started_ = false;
  std::atomic<bool> running_{false};
  DeliveryGate gate_;
  PacedThread video_;
  PacedThread audio_;
  // The sound's stamps, on the audio thread.
  BlockStamps stamps_{static_cast<double>(kAudioRate)};
  int64_t handed_ = 0;
  bool backlogGiven_ = false;
};

}  // namespace

SyntheticDevices::SyntheticDevices() : state_(std::make_shared<State>()) {}

std::vector<CaptureDeviceInfo> SyntheticDevices::devices(MediaType type) {
  std::lock_guard lock(state_->mutex);
  std::vector<CaptureDeviceInfo> found;
  for (const DeviceModel& d : state_->devices) {
    if (!state_->listed(d)) continue;
    // The phone answers to all three types, since it has both picture and sound, while the camera
    // and the microphone answer only to their own.
    const bool matches = d.type == type ||
                         (d.type == MediaType::muxed && type == MediaType::video && d.info.hasVideo) ||
                         (d.type == MediaType::muxed && type == MediaType::audio && d.info.hasAudio);
    if (matches) found.push_back(d.info);
  }
  return found;
}

std::optional<std::string> SyntheticDevices::defaultDevice(MediaType type) {
  std::lock_guard lock(state_->mutex);
  // A muxed type has no default, hence the null pointer.
  const std::optional<std::string>* id = type == MediaType::video   ? &state_->defaultVideo
                                         : type == MediaType::audio ? &state_->defaultAudio
                                                                    : nullptr;
  if (id == nullptr || !*id) return std::nullopt;
  // A default that has vanished or is not listed yet gives nothing; no other device takes its
  // place.
  for (const DeviceModel& d : state_->devices) {
    if (d.info.uniqueId == **id && state_->listed(d)) return *id;
  }
  return std::nullopt;
}

void SyntheticDevices::enablePhones() {
  std::lock_guard lock(state_->mutex);
  ++state_->enablePhonesCalls;
}

std::unique_ptr<CaptureSession> SyntheticDevices::open(const std::string& uniqueId, FailureSink failed) {
  std::lock_guard lock(state_->mutex);
  auto device = std::find_if(state_->devices.begin(), state_->devices.end(),
                             [&](const DeviceModel& d) { return d.info.uniqueId == uniqueId && state_->listed(d); });
  // Tested before the busy check, so a device that is both gone and busy is reported as not
  // connected.
  if (device == state_->devices.end()) {
    throw PlatformError(PlatformErrorKind::deviceNotConnected, "The device is not connected.");
  }
  if (state_->busy.count(uniqueId) > 0) {
    throw PlatformError(PlatformErrorKind::deviceInUse,
                        "The device is in use by another application.");
  }
  // Indexing faults creates an entry without faults for a device that has none. Opening does not
  // mark the device busy; only setBusy() does.
  return std::make_unique<SyntheticSession>(*device, state_->faults[uniqueId], std::move(failed), state_);
}

void SyntheticDevices::setBusy(const std::string& id, bool busy) {
  std::lock_guard lock(state_->mutex);
  if (busy) {
    state_->busy.insert(id);
  } else {
    state_->busy.erase(id);
  }
}

void SyntheticDevices::setNotRunning(const std::string& id, bool notRunning) {
  // As in the setters below, the id is not checked against the devices, and the setting must come
  // before open() to take effect. Passing no time to those setters removes the fault.
  std::lock_guard lock(state_->mutex);
  state_->faults[id].notRunning = notRunning;
}

void SyntheticDevices::setVanishAfter(const std::string& id, std::optional<double> seconds) {
  std::lock_guard lock(state_->mutex);
  state_->faults[id].vanishAfter = seconds;
}

void SyntheticDevices::setFailAfter(const std::string& id, std::optional<double> seconds) {
  std::lock_guard lock(state_->mutex);
  state_->faults[id].failAfter = seconds;
}

void SyntheticDevices::setBacklogAfter(const std::string& id, std::optional<double> seconds) {
  std::lock_guard lock(state_->mutex);
  state_->faults[id].backlogAfter = seconds;
}

void SyntheticDevices::setDefault(MediaType type, std::optional<std::string> id) {
  std::lock_guard lock(state_->mutex);
  // The id is stored unchecked, since defaultDevice() looks it up on each call; a muxed type
  // changes nothing.
  if (type == MediaType::video) state_->defaultVideo = std::move(id);
  if (type == MediaType::audio) state_->defaultAudio = std::move(id);
}

int SyntheticDevices::enablePhonesCalls() const {
  std::lock_guard lock(state_->mutex);
  return state_->enablePhonesCalls;
}

}  // namespace nrv::recorder
