// "start": checks, the recording folder, the source, the tracks, the event
// log, then arming and starting capture.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "common/io.h"
#include "recorder/capture/geometry.h"
#include "recorder/capture/media_writer.h"
#include "recorder/control/command_loop.h"
#include "recorder/control/recorder.h"

namespace nrv::recorder {

namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An integral JSON number within [low, high]; anything else, a number out of
// range included, counts as missing.
std::optional<int64_t> integralIn(const nlohmann::json* value, double low, double high) {
  if (!value || !value->is_number()) return std::nullopt;
  const double d = value->get<double>();
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    const int64_t i = value->get<int64_t>();
    if (static_cast<double>(i) < low || static_cast<double>(i) > high) return std::nullopt;
    return i;
  }
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    if (static_cast<double>(u) > high || u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    if (static_cast<double>(u) < low) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (!std::isfinite(d) || d != std::floor(d) || d < low || d > high) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The frame rate, or nothing when it is not 30 or 60. A value that is not an
// integral number counts as missing (30); an integral one is compared whole,
// whatever its size, so that none wraps onto 30 or 60.
std::optional<int> frameRateOf(const nlohmann::json* value) {
  if (!value || !value->is_number()) return 30;
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    return u == 30 || u == 60 ? std::optional<int>(static_cast<int>(u)) : std::nullopt;
  }
  if (value->is_number_integer()) {
    const int64_t i = value->get<int64_t>();
    return i == 30 || i == 60 ? std::optional<int>(static_cast<int>(i)) : std::nullopt;
  }
  const double d = value->get<double>();
  if (!std::isfinite(d) || d != std::floor(d)) return 30;
  return d == 30 || d == 60 ? std::optional<int>(static_cast<int>(d)) : std::nullopt;
}

std::optional<uint32_t> uint32Of(const nlohmann::json* value) {
  std::optional<int64_t> i = integralIn(value, 0, std::numeric_limits<uint32_t>::max());
  if (!i) return std::nullopt;
  return static_cast<uint32_t>(*i);
}

// A list whose every element is a signed 32-bit integer; else empty.
std::vector<int32_t> pidList(const nlohmann::json* value) {
  std::vector<int32_t> out;
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    std::optional<int64_t> i =
        integralIn(&item, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    if (!i) return {};
    out.push_back(static_cast<int32_t>(*i));
  }
  return out;
}

// A list whose every element is text; else empty.
std::vector<std::string> textList(const nlohmann::json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool intersects(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height &&
         a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0;
}

void standardError(const std::string& line) { writeFully(STDERR_FILENO, line + "\n"); }

const char* const kKinds[] = {"display", "window", "area", "device", "external"};

}  // namespace

// Windows that show the desktop's icons. The platform reports them at the
// desktop-icon layer, whatever program draws them.
bool isDesktopIconWindow(const std::optional<std::string>& bundleId, int layer) {
  return bundleId.has_value() && layer == kDesktopIconLayer;
}

json::Object Recorder::start(const nlohmann::json& command) {
  // Checks that need no clean-up.
  const nlohmann::json* folder = member(command, "folder");
  const nlohmann::json* source = member(command, "source");
  const nlohmann::json* kind = source ? member(*source, "kind") : nullptr;
  if (!folder || !folder->is_string() || !folder->get<std::string>().starts_with("/") || !source ||
      !source->is_object() || source->empty() || !kind || !kind->is_string() ||
      std::find(std::begin(kKinds), std::end(kKinds), kind->get<std::string>()) == std::end(kKinds)) {
    throw RecorderError(codes::kInvalidCommand, "Choose a recording source and output folder.");
  }
  const std::optional<int> fps = frameRateOf(member(command, "fps"));
  const bool prepare = boolArgument(command, "prepare", false);
  if (!fps) throw RecorderError(codes::kInvalidCommand, "Frame rate must be 30 or 60.");
  const bool hideDesktopIcons = command.contains("hideDesktopIcons") && requiredBool(command, "hideDesktopIcons");

  const json::Value stored = jsonValue(*source);
  sync([&] {
    screenFPS_ = *fps;
    source_ = *stored.asObject();
    kind_ = kind->get<std::string>();
    preview_->setOn(boolArgument(command, "preview", false));
  });

  const std::filesystem::path path = std::filesystem::path(folder->get<std::string>()).lexically_normal();
  std::filesystem::create_directories(path);
  if (std::filesystem::directory_iterator(path) != std::filesystem::directory_iterator()) {
    throw RecorderError(codes::kInvalidCommand, "The recording folder must be empty.");
  }
  folder_.emplace(path);
  files_.folder = folder_->pathOf("");
  const bool systemAudio = boolArgument(command, "systemAudio", false);

  // From here on a failure takes back everything made so far.
  try {
    startChecked(command, kind_, systemAudio, hideDesktopIcons, *fps);
    arm(prepare);
    for (DeviceSession& device : sessions_) {
      device.session->start();
      if (!device.session->running()) {
        throw RecorderError(codes::kDeviceBusy, "The camera or microphone could not start.");
      }
    }
    if (stream_) stream_->start();
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    try {
      stop(/*cancel=*/true);
    } catch (...) {
    }
    std::rethrow_exception(error);
  }
  return {{"accepted", true}};
}

void Recorder::startChecked(const nlohmann::json& command, const std::string& kind, bool systemAudio,
                            bool hideDesktopIcons, int fps) {
  const nlohmann::json& source = command["source"];
  if (kind == "device") {
    startDevice(source, fps);
  } else if (kind != "external") {
    startScreen(command, source, kind, systemAudio, hideDesktopIcons, fps);
  }
  const std::string cameraId = textArgument(command, "cameraId", "");
  if (!cameraId.empty()) startCamera(cameraId, boolArgument(command, "liveMatte", false));
  const std::string microphoneId = textArgument(command, "microphoneId", "");
  if (!microphoneId.empty()) startMicrophone(command, microphoneId, kind, systemAudio);
  if (kind == "display" || kind == "window" || kind == "area") startEvents(source);
}

void Recorder::startDevice(const nlohmann::json& source, int fps) {
  sync([&] { source_["platform"] = "ios"; });
  platform_.devices->enablePhones();
  const std::string deviceId = textArgument(source, "deviceId", "");
  std::optional<CaptureDeviceInfo> phone;
  if (source.contains("deviceId") && source["deviceId"].is_string()) phone = findDevice(MediaType::muxed, deviceId);
  if (!phone) throw RecorderError(codes::kSourceGone, "Connect and unlock your iPhone.");
  const bool audio = phone->hasAudio;
  configureDevice(phone->uniqueId, "screen", true, audio, fps);
  if (phone->width >= 2 && phone->height >= 2) {
    const auto [w, h] = cappedSize(phone->width, phone->height, 3840);
    addWriter("screen", w, h, fps, audio);
    // Bindings are copied into the lambdas: clang 14 (the fuzzers' compiler)
    // cannot capture them by reference.
    sync([&, w = w] {
      source_["frame"] = rectJSON(Rect{0, 0, static_cast<double>(phone->width), static_cast<double>(phone->height)});
      source_["scale"] = static_cast<double>(w) / phone->width;
    });
  } else {
    sync([&] { pendingScreen_ = PendingScreen{fps, audio}; });
  }
}

void Recorder::startScreen(const nlohmann::json& command, const nlohmann::json& source, const std::string& kind,
                           bool systemAudio, bool hideDesktopIcons, int fps) {
  ScreenCapture& screen = *platform_.screen;
  if (!screen.accessGranted()) {
    throw RecorderError(codes::kPermissionDenied, "Allow screen recording in System Settings.");
  }
  const ShareableContent content = screen.content(/*offScreenToo=*/kind == "window");

  std::vector<int32_t> pids = pidList(member(command, "excludePids"));
  pids.push_back(static_cast<int32_t>(::getpid()));
  const std::set<int32_t> pidSet(pids.begin(), pids.end());
  const std::vector<std::string> bundles = textList(member(command, "excludeBundleIds"));
  const std::set<std::string> bundleSet(bundles.begin(), bundles.end());
  std::set<uint32_t> excluded;
  for (const WindowInfo& window : content.windows) {
    if (window.pid && (pidSet.count(*window.pid) || bundleSet.count(window.bundleId))) excluded.insert(window.id);
  }

  ScreenFilter filter;
  ScreenStreamSettings settings;
  Rect captured;
  double scale = 1;
  if (kind == "window") {
    const char* gone = "That window is no longer available.";
    const std::optional<uint32_t> id = uint32Of(member(source, "windowId"));
    if (!id) throw RecorderError(codes::kSourceGone, gone);
    auto window = std::find_if(content.windows.begin(), content.windows.end(),
                               [&](const WindowInfo& w) { return w.id == *id; });
    if (window == content.windows.end() || excluded.count(*id)) throw RecorderError(codes::kSourceGone, gone);
    captured = window->frame;
    for (const DisplayInfo& display : content.displays) {
      if (intersects(display.bounds, captured)) {
        scale = display.pixelWidth / std::max(display.bounds.width, 1.0);
        break;
      }
    }
    filter.kind = ScreenFilter::Kind::window;
    filter.windowId = *id;
  } else {
    const std::optional<uint32_t> id = uint32Of(member(source, "displayId"));
    auto display = std::find_if(content.displays.begin(), content.displays.end(),
                                [&](const DisplayInfo& d) { return id && d.id == *id; });
    if (display == content.displays.end()) {
      throw RecorderError(codes::kSourceGone, "That display is no longer available.");
    }
    const Rect bounds = display->bounds;
    scale = display->pixelWidth / std::max(bounds.width, 1.0);
    filter.kind = ScreenFilter::Kind::display;
    filter.displayId = *id;
    filter.excludedPids = pids;
    filter.excludedBundleIds = bundles;
    if (hideDesktopIcons) {
      for (const WindowInfo& window : content.windows) {
        std::optional<std::string> bundle;
        if (window.pid) bundle = window.bundleId;
        if (isDesktopIconWindow(bundle, window.layer) && !excluded.count(window.id)) {
          filter.exceptingWindows.push_back(window.id);
        }
      }
    }
    if (kind == "area") {
      const nlohmann::json* rect = member(source, "rect");
      auto number = [&](const char* key) -> std::optional<double> {
        const nlohmann::json* v = rect ? member(*rect, key) : nullptr;
        if (!v || !v->is_number()) return std::nullopt;
        return v->get<double>();
      };
      const auto x = number("x"), y = number("y"), w = number("w"), h = number("h");
      if (!x || !y || !w || !h || !std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*w) ||
          !std::isfinite(*h) || !(*w > 0) || !(*h > 0)) {
        throw RecorderError(codes::kInvalidCommand, "Choose a valid recording area.");
      }
      if (*x < 0 || *y < 0 || *x + *w > bounds.width || *y + *h > bounds.height) {
        throw RecorderError(codes::kInvalidCommand, "The recording area must fit inside the display.");
      }
      settings.sourceRect = Rect{*x, *y, *w, *h};
      captured = Rect{*x + bounds.x, *y + bounds.y, *w, *h};
    } else {
      captured = bounds;
    }
  }
  if (captured.width < 2 || captured.height < 2) {
    throw RecorderError(codes::kSourceGone, "The source is too small to record.");
  }

  const auto [width, height] = cappedSize(captured.width * scale, captured.height * scale, 3840);
  settings.width = width;
  settings.height = height;
  settings.fps = fps;
  settings.capturesAudio = systemAudio;
  addWriter("screen", width, height, fps, systemAudio);

  std::weak_ptr<Recorder> weak = weak_from_this();
  ScreenSinks sinks;
  sinks.frame = [weak](Sample frame, const ScreenFrameInfo& info) {
    if (std::shared_ptr<Recorder> self = weak.lock()) self->deliverScreen(std::move(frame), info);
  };
  sinks.audio = [weak](Sample audio) {
    if (std::shared_ptr<Recorder> self = weak.lock()) {
      const double host = audio.presentationTime().valid() ? audio.presentationTime().seconds() : NAN;
      self->deliver("screen", true, std::move(audio), host);
    }
  };
  sinks.stopped = [weak](std::exception_ptr error) {
    if (std::shared_ptr<Recorder> self = weak.lock()) {
      self->failFromAnyThread(error ? error
                                    : std::make_exception_ptr(RecorderError(
                                          codes::kSourceGone, "The recording source is no longer available.")));
    }
  };
  std::unique_ptr<ScreenStream> stream = screen.openStream(filter, settings, std::move(sinks));
  sync([&, width = width, height = height] {
    stream_ = std::move(stream);
    captured_ = captured;
    outputWidth_ = width;
    outputHeight_ = height;
    source_["frame"] = rectJSON(captured);
    source_["scale"] = static_cast<double>(width) / captured.width;
  });
}

void Recorder::startCamera(const std::string& cameraId, bool liveMatte) {
  if (platform_.permissions->authorization(MediaType::video) != CaptureAuthorization::authorized) {
    throw RecorderError(codes::kPermissionDenied, "Allow camera access in System Settings.");
  }
  const std::optional<CaptureDeviceInfo> camera = findDevice(MediaType::video, cameraId);
  if (!camera) throw RecorderError(codes::kSourceGone, "That camera is no longer connected.");
  configureDevice(camera->uniqueId, "camera", true, false, 30);
  const auto [width, height] = cappedSize(camera->width, camera->height, 1920);
  addWriter("camera", width, height, 30, false);
  if (liveMatte) {
    // A matte that cannot be made costs only the matte.
    try {
      std::unique_ptr<PersonSegmenter> segmenter = platform_.segmenter();
      auto matte = std::make_unique<LiveMatte>(folder_->pathOf(LiveMatte::kFileName), width, height, 30,
                                               platform_.openWriter, std::move(segmenter));
      sync([&] {
        files_.ownedFiles.push_back(matte->url());
        liveMatte_ = std::move(matte);
      });
    } catch (...) {
      standardError("live camera background off: " + mappedError(std::current_exception()).message());
    }
  }
}

void Recorder::startMicrophone(const nlohmann::json& command, const std::string& microphoneId,
                               const std::string& kind, bool systemAudio) {
  if (platform_.permissions->authorization(MediaType::audio) != CaptureAuthorization::authorized) {
    throw RecorderError(codes::kPermissionDenied, "Allow microphone access in System Settings.");
  }
  const std::optional<CaptureDeviceInfo> microphone = findDevice(MediaType::audio, microphoneId);
  if (!microphone) throw RecorderError(codes::kSourceGone, "That microphone is no longer connected.");
  addWriter("mic", std::nullopt, std::nullopt, 30, true);

  if (boolArgument(command, "voicePcm", false)) {
    try {
      auto tap = std::make_unique<VoiceTap>(folder_->pathOf(VoiceTap::kFileName));
      sync([&] {
        files_.ownedFiles.push_back(tap->url());
        voiceTap_ = std::move(tap);
      });
    } catch (const std::exception& error) {
      standardError(std::string("clear voice tap off: ") + error.what());
    }
  }

  if (systemAudio && kind != "device" && kind != "external" && platform_.voice->speakersPlaying()) {
    if (std::unique_ptr<VoiceInput> voice = startVoice(microphone->uniqueId)) {
      sync([&] {
        voice_ = std::move(voice);
        json::Object entry = *files_.files["mic"].asObject();
        entry["echoCancelled"] = true;
        files_.files["mic"] = std::move(entry);
      });
      return;
    }
  }
  configureDevice(microphone->uniqueId, "mic", false, true, 30);
}

std::unique_ptr<VoiceInput> Recorder::startVoice(const std::string& uniqueId) {
  std::weak_ptr<Recorder> weak = weak_from_this();
  try {
    return platform_.voice->start(uniqueId, sinkFor("mic", true), [weak](std::exception_ptr error) {
      if (std::shared_ptr<Recorder> self = weak.lock()) {
        self->failFromAnyThread(error ? error
                                      : std::make_exception_ptr(
                                            RecorderError(codes::kSourceGone, "The microphone stopped.")));
      }
    });
  } catch (const std::exception& error) {
    standardError(std::string("echo cancellation off: ") + error.what());
  } catch (...) {
    standardError("echo cancellation off: unknown error");
  }
  return nullptr;
}

void Recorder::startEvents(const nlohmann::json& source) {
  tap_ = platform_.inputTap();
  std::weak_ptr<Recorder> weak = weak_from_this();
  events_ = std::make_unique<EventRecorder>(
      *tap_, [this](std::function<void()> task) { queue_->post(std::move(task)); }, clock_, captured_,
      outputWidth_, outputHeight_, uint32Of(member(source, "windowId")), [weak](const RecorderError& error) {
        if (std::shared_ptr<Recorder> self = weak.lock()) self->failFromAnyThread(std::make_exception_ptr(error));
      });
  const bool enabled = events_->start(folder_->pathOf(""));
  sync([&] {
    eventsEnabled_ = enabled;
    if (enabled) files_.ownedFiles.push_back(folder_->pathOf(EventRecorder::kFileName));
  });
}

std::optional<CaptureDeviceInfo> Recorder::findDevice(MediaType type, const std::string& uniqueId) {
  for (const CaptureDeviceInfo& device : platform_.devices->devices(type)) {
    if (device.uniqueId == uniqueId) return device;
  }
  return std::nullopt;
}

void Recorder::configureDevice(const std::string& uniqueId, const std::string& track, bool video, bool audio,
                               int fps) {
  CaptureSession* session = nullptr;
  for (DeviceSession& device : sessions_) {
    if (device.uniqueId == uniqueId) session = device.session.get();
  }
  std::unique_ptr<CaptureSession> made;
  if (!session) {
    std::weak_ptr<Recorder> weak = weak_from_this();
    try {
      made = platform_.devices->open(uniqueId, [weak](std::exception_ptr error) {
        if (std::shared_ptr<Recorder> self = weak.lock()) {
          self->failFromAnyThread(error ? error
                                        : std::make_exception_ptr(RecorderError(
                                              codes::kSourceGone, "The recording device disconnected.")));
        }
      });
    } catch (...) {
      throw mappedError(std::current_exception());
    }
    session = made.get();
  }
  if (video && !session->addVideoOutput(fps, sinkFor(track, false))) {
    throw RecorderError(codes::kDeviceBusy, "Cannot read camera video.");
  }
  if (audio && !session->addAudioOutput(sinkFor(track, true))) {
    throw RecorderError(codes::kDeviceBusy, "Cannot read device audio.");
  }
  if (made) sessions_.push_back(DeviceSession{uniqueId, std::move(made)});
}

void Recorder::addWriter(const std::string& track, std::optional<int> width, std::optional<int> height, int fps,
                         bool audio) {
  // Runs on the samples queue when the first phone frame makes the screen's
  // writer, else on start's thread before capture runs.
  nrv::recorder::addWriter(files_, track, width, height, fps, audio, platform_.openWriter);
}

}  // namespace nrv::recorder
