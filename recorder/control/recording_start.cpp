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

// Null stands for a missing key and for a parent that is not an object, so lookups can follow each
// other without checks between them. A key that holds JSON null still gives a pointer. The pointer
// refers into `object` and must not outlive it.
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
  // is_number_integer is also true for unsigned values, so those are kept out here and get their
  // own branch below.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    const int64_t i = value->get<int64_t>();
    if (static_cast<double>(i) < low || static_cast<double>(i) > high) return std::nullopt;
    return i;
  }
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    // The int64_t limit is tested apart from `high`, because a larger value would turn negative in
    // the cast at the end of this branch.
    if (static_cast<double>(u) > high || u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    if (static_cast<double>(u) < low) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // A floating number passes when it has no fraction. With the bounds of uint32Of, 5.0 gives 5,
  // while 5.5, -1.0 and 4294967296.0 give nothing. The range is tested before the cast, since
  // converting an out-of-range double is undefined.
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
    // The whole 64-bit value is compared: 4294967326 is 2^32 + 30 and would become 30 if it were
    // narrowed first.
    return u == 30 || u == 60 ? std::optional<int>(static_cast<int>(u)) : std::nullopt;
  }
  if (value->is_number_integer()) {
    const int64_t i = value->get<int64_t>();
    return i == 30 || i == 60 ? std::optional<int>(static_cast<int>(i)) : std::nullopt;
  }
  const double d = value->get<double>();
  // 29.97 has a fraction and so becomes 30, while 25.0 is whole and is refused by the next line.
  if (!std::isfinite(d) || d != std::floor(d)) return 30;
  return d == 30 || d == 60 ? std::optional<int>(static_cast<int>(d)) : std::nullopt;
}

// The range is checked before narrowing, so 4294967297 gives nothing instead of matching the
// window or display with id 1.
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
    // One bad element discards those collected before it: [12, "x"] gives an empty list, not one
    // holding 12.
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

// The comparisons are strict, so rectangles that merely share an edge do not meet: one from x 0 to
// 100 and one starting at x 100 give false. An empty rectangle meets nothing.
bool intersects(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height &&
         a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0;
}

// Reports the loss of an extra, such as the live matte or echo cancellation, when the recording
// goes on without it. The result of the write is ignored, so a closed standard error does not stop
// the start.
void standardError(const std::string& line) { writeFully(STDERR_FILENO, line + "\n"); }

// Windows that show the desktop's icons: the platform reports them at the
// desktop-icon layer, whatever program draws them ("hideDesktopIcons" leaves
// these out of the picture).
bool isDesktopIconWindow(const WindowInfo& window) {
  // A window without a known process does not count, even at that layer.
  return window.pid.has_value() && window.layer == kDesktopIconLayer;
}

// What the command leaves out of the picture: the windows of the listed
// processes and programs, and the recorder's own.
struct Exclusions {
  std::vector<int32_t> pids;
  std::vector<std::string> bundleIds;
  // The windows present in the content that match either list. windowTarget refuses a source found
  // here, and displayTarget uses it to avoid naming a window twice.
  std::set<uint32_t> windowIds;
};

Exclusions exclusionsOf(const nlohmann::json& command, const ShareableContent& content) {
  Exclusions excluded;
  excluded.pids = pidList(member(command, "excludePids"));
  // Added after the command's own list is read, so the recorder is left out even when that list is
  // missing or was discarded as malformed.
  excluded.pids.push_back(static_cast<int32_t>(::getpid()));
  excluded.bundleIds = textList(member(command, "excludeBundleIds"));
  const std::set<int32_t> pids(excluded.pids.begin(), excluded.pids.end());
  const std::set<std::string> bundles(excluded.bundleIds.begin(), excluded.bundleIds.end());
  for (const WindowInfo& window : content.windows) {
    // The process must be known even for a match by bundle id.
    if (window.pid && (pids.count(*window.pid) || bundles.count(window.bundleId))) {
      excluded.windowIds.insert(window.id);
    }
  }
  return excluded;
}

// What the screen capture records: its filter, its settings but for size,
// rate and sound, the recorded rectangle in global points and the pixels per
// point.
struct ScreenTarget {
  ScreenFilter filter;
  ScreenStreamSettings settings;
  Rect captured;
  // A window that meets no display keeps this value, so one point then counts as one pixel.
  double scale = 1;
};

ScreenTarget windowTarget(const nlohmann::json& source, const ShareableContent& content,
                          const Exclusions& excluded) {
  const char* gone = "That window is no longer available.";
  const std::optional<uint32_t> id = uint32Of(member(source, "windowId"));
  if (!id) throw RecorderError(RecorderErrorCode::sourceGone, gone);
  auto window = std::find_if(content.windows.begin(), content.windows.end(),
                             [&](const WindowInfo& w) { return w.id == *id; });
  // An excluded window is refused with the same message as a closed one, so the recorder's own
  // windows cannot be chosen as the source.
  if (window == content.windows.end() || excluded.windowIds.count(*id)) {
    throw RecorderError(RecorderErrorCode::sourceGone, gone);
  }
  ScreenTarget target;
  target.captured = window->frame;
  for (const DisplayInfo& display : content.displays) {
    // The first display in list order that the window touches decides the scale, even if most of
    // the window lies on another. With 3024 pixels across 1512 points the scale is 2.
    if (intersects(display.bounds, target.captured)) {
      target.scale = display.pixelWidth / std::max(display.bounds.width, 1.0);
      break;
    }
  }
  target.filter.kind = ScreenFilter::Kind::window;
  target.filter.windowId = *id;
  return target;
}

// The area source's "rect", in the display's points.
Rect areaOf(const nlohmann::json& source, const Rect& bounds) {
  const nlohmann::json* rect = member(source, "rect");
  // A missing "rect", a missing field and a field that is not a number all give nothing, so the
  // single check below covers them.
  auto number = [&](const char* key) -> std::optional<double> {
    const nlohmann::json* v = rect ? member(*rect, key) : nullptr;
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
  };
  const auto x = number("x"), y = number("y"), w = number("w"), h = number("h");
  if (!x || !y || !w || !h || !std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*w) || !std::isfinite(*h) ||
      !(*w > 0) || !(*h > 0)) {
    throw RecorderError(RecorderErrorCode::invalidCommand, "Choose a valid recording area.");
  }
  // The rectangle counts from the display's own corner, so its size is enough for this check. On a
  // display 1440 points wide, x 1000 with width 440 just fits and width 441 does not.
  if (*x < 0 || *y < 0 || *x + *w > bounds.width || *y + *h > bounds.height) {
    throw RecorderError(RecorderErrorCode::invalidCommand, "The recording area must fit inside the display.");
  }
  return Rect{*x, *y, *w, *h};
}

// A whole display, or with `SourceKind::area` a part of it.
ScreenTarget displayTarget(const nlohmann::json& source, SourceKind kind, const ShareableContent& content,
                           const Exclusions& excluded, bool hideDesktopIcons) {
  const std::optional<uint32_t> id = uint32Of(member(source, "displayId"));
  // An unreadable id matches no display and ends in the error below, which is why `*id` can be
  // used after it.
  auto display = std::find_if(content.displays.begin(), content.displays.end(),
                              [&](const DisplayInfo& d) { return id && d.id == *id; });
  if (display == content.displays.end()) {
    throw RecorderError(RecorderErrorCode::sourceGone, "That display is no longer available.");
  }
  const Rect bounds = display->bounds;
  ScreenTarget target;
  // A display reporting no width is divided by 1, which keeps the scale finite; startScreen then
  // refuses it as too small.
  target.scale = display->pixelWidth / std::max(bounds.width, 1.0);
  target.filter.kind = ScreenFilter::Kind::display;
  target.filter.displayId = *id;
  target.filter.excludedPids = excluded.pids;
  target.filter.excludedBundleIds = excluded.bundleIds;
  if (hideDesktopIcons) {
    for (const WindowInfo& window : content.windows) {
      // Icon windows of an excluded process or program are skipped, since the two lists above
      // cover them already.
      if (isDesktopIconWindow(window) && !excluded.windowIds.count(window.id)) {
        target.filter.exceptingWindows.push_back(window.id);
      }
    }
  }
  target.captured = bounds;
  if (kind == SourceKind::area) {
    const Rect area = areaOf(source, bounds);
    target.settings.sourceRect = area;
    // The stream's sourceRect stays relative to the display, while `captured` is global. On a
    // display starting at x 1440, an area at x 100 keeps 100 in sourceRect and gets 1540 here.
    target.captured = Rect{area.x + bounds.x, area.y + bounds.y, area.width, area.height};
  }
  return target;
}

}  // namespace

json::Object Recorder::start(const nlohmann::json& command) {
  // Checks that need no clean-up.
  const nlohmann::json* folder = member(command, "folder");
  const nlohmann::json* source = member(command, "source");
  const nlohmann::json* kindWord = source ? member(*source, "kind") : nullptr;
  const std::optional<SourceKind> kind =
      kindWord && kindWord->is_string() ? sourceKindNamed(kindWord->get<std::string>()) : std::nullopt;
  // The folder must be an absolute path, as a relative one would depend on the recorder's working
  // directory.
  if (!folder || !folder->is_string() || !folder->get<std::string>().starts_with("/") || !source ||
      !source->is_object() || source->empty() || !kind) {
    throw RecorderError(RecorderErrorCode::invalidCommand, "Choose a recording source and output folder.");
  }
  const std::optional<int> fps = frameRateOf(member(command, "fps"));
  const bool prepare = boolArgument(command, "prepare", false);
  // A missing rate has already become 30, so nothing here means a whole number other than 30 or
  // 60.
  if (!fps) throw RecorderError(RecorderErrorCode::invalidCommand, "Frame rate must be 30 or 60.");
  StartOptions options;
  options.fps = *fps;
  options.hideDesktopIcons = command.contains("hideDesktopIcons") && requiredBool(command, "hideDesktopIcons");

  const json::Value stored = jsonValue(*source);
  sync([&] {
    router_->configure(TrackRouter::Settings{*fps, /*screenIsPhone=*/*kind == SourceKind::device});
    // This copy is what the manifest later reports as "source"; startDevice adds the platform to
    // it.
    source_ = *stored.asObject();
    // Set before startTracks, which chooses the sources to open by this kind.
    kind_ = *kind;
    router_->setPreviewOn(boolArgument(command, "preview", false));
  });
  // Comes before startTracks, because the matte, the voice tap and the event log take their paths
  // from folder_.
  makeFolder(folder->get<std::string>());
  options.systemAudio = boolArgument(command, "systemAudio", false);

  // From here on a failure takes back everything made so far.
  try {
    // startTracks adds the writers and opens the device sessions and the screen stream without
    // starting them. startCapture starts those last, once their writers exist and arm has
    // returned.
    startTracks(command, options);
    arm(prepare);
    startCapture();
  } catch (...) {
    // Kept before the clean-up runs, so that a failure inside stop cannot replace the error that
    // caused it.
    std::exception_ptr error = std::current_exception();
    try {
      // Cancelling stops what was opened and removes the files listed as owned. The folder itself
      // stays, even if makeFolder created it.
      stop(/*cancel=*/true);
    } catch (...) {
    }
    std::rethrow_exception(error);
  }
  return {{"accepted", true}};
}

void Recorder::makeFolder(const std::string& folder) {
  // Works on the text alone: /a/./b/../c becomes /a/c without looking at the disk.
  const std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
  std::filesystem::create_directories(path);
  // An iterator equals the end iterator at once only when the folder has no entries. Hidden files
  // count, so a single one is enough to refuse the folder.
  if (std::filesystem::directory_iterator(path) != std::filesystem::directory_iterator()) {
    throw RecorderError(RecorderErrorCode::invalidCommand, "The recording folder must be empty.");
  }
  folder_.emplace(path);
  // The router gets the path through the descriptor, not the one the user named. That path stops
  // working when folder_ is closed, so folder_ has to outlive the files written below it.
  router_->files().folder = folder_->pathOf("");
}

void Recorder::startTracks(const nlohmann::json& command, const StartOptions& options) {
  const nlohmann::json& source = command["source"];
  if (kind_ == SourceKind::device) {
    startDevice(source, options.fps);
  } else if (kind_ != SourceKind::external) {
    startScreen(command, options);
  }
  const std::string cameraId = textArgument(command, "cameraId", "");
  if (!cameraId.empty()) startCamera(cameraId, boolArgument(command, "liveMatte", false));
  const std::string microphoneId = textArgument(command, "microphoneId", "");
  if (!microphoneId.empty()) startMicrophone(command, microphoneId, options.systemAudio);
  // Comes after startScreen, since the event recorder is given the captured rectangle and output
  // size that it stores.
  if (isDesktop(kind_)) startEvents(source);
}

void Recorder::startCapture() {
  for (DeviceSession& device : sessions_) {
    device.session->start();
    // A session may fail to start without throwing, so its state is asked for as well. An
    // echo-cancelled microphone is not in this list, because startMicrophone returns before it
    // would be added.
    if (!device.session->running()) {
      throw RecorderError(RecorderErrorCode::deviceBusy, "The camera or microphone could not start.");
    }
  }
  // Started after the devices, so one that cannot start fails the command before the screen stream
  // runs. The pointer is null for a phone or an external source.
  if (stream_) stream_->start();
}

void Recorder::startDevice(const nlohmann::json& source, int fps) {
  sync([&] { source_["platform"] = "ios"; });
  platform_.devices->enablePhones();
  const std::string deviceId = textArgument(source, "deviceId", "");
  std::optional<CaptureDeviceInfo> phone;
  // An id that is missing or not text is not looked up and gives the same message as a phone that
  // is gone.
  if (source.contains("deviceId") && source["deviceId"].is_string()) phone = findDevice(MediaType::muxed, deviceId);
  if (!phone) throw RecorderError(RecorderErrorCode::sourceGone, "Connect and unlock your iPhone.");
  const bool audio = phone->hasAudio;
  // Picture and sound both go to the screen track, so the phone's audio lands in the same file as
  // its video.
  configureDevice(phone->uniqueId, Track::screen, DeviceOutputs{.video = true, .audio = audio}, fps);
  if (phone->width >= 2 && phone->height >= 2) {
    const auto [w, h] = cappedSize(phone->width, phone->height, 3840);
    addWriter(Track::screen, w, h, fps, audio);
    // Bindings are copied into the lambdas: clang 14 (the fuzzers' compiler)
    // cannot capture them by reference.
    sync([&, w = w] {
      setSourceFrame(Rect{0, 0, static_cast<double>(phone->width), static_cast<double>(phone->height)},
                     static_cast<double>(w) / phone->width);
    });
  } else {
    // Without a usable reported size, adding the writer is left to the first frame, and no source
    // frame is set here.
    sync([&] { router_->addScreenWriterAtFirstFrame(fps, audio, platform_.openWriter); });
  }
}

void Recorder::startScreen(const nlohmann::json& command, const StartOptions& options) {
  ScreenCapture& screen = *platform_.screen;
  if (!screen.accessGranted()) {
    throw RecorderError(RecorderErrorCode::permissionDenied, "Allow screen recording in System Settings.");
  }
  // Windows that are off screen are asked for only with a window source, so that such a window can
  // still be found by its id.
  const ShareableContent content = screen.content(/*offScreenToo=*/kind_ == SourceKind::window);
  const Exclusions excluded = exclusionsOf(command, content);
  const nlohmann::json& source = command["source"];
  ScreenTarget target = kind_ == SourceKind::window
                            ? windowTarget(source, content, excluded)
                            : displayTarget(source, kind_, content, excluded, options.hideDesktopIcons);
  const Rect captured = target.captured;
  // Checked before addWriter, so a source refused here has no screen writer to take back.
  if (captured.width < 2 || captured.height < 2) {
    throw RecorderError(RecorderErrorCode::sourceGone, "The source is too small to record.");
  }

  // Points are turned into pixels before the limit applies: 1512 by 982 points at scale 2 go in as
  // 3024 by 1964.
  const auto [width, height] = cappedSize(captured.width * target.scale, captured.height * target.scale, 3840);
  target.settings.width = width;
  target.settings.height = height;
  target.settings.fps = options.fps;
  target.settings.capturesAudio = options.systemAudio;
  // The writer exists before the stream is opened. If opening throws, the cancel in start takes
  // the writer back.
  addWriter(Track::screen, width, height, options.fps, options.systemAudio);
  std::unique_ptr<ScreenStream> stream = screen.openStream(target.filter, target.settings, screenSinks());
  sync([&, width = width, height = height] {
    stream_ = std::move(stream);
    captured_ = captured;
    outputWidth_ = width;
    outputHeight_ = height;
    // The scale comes from the final width, not from the display. If the limit brings a 2560-point
    // source at scale 2 down to 3840 pixels, this gives 1.5.
    setSourceFrame(captured, static_cast<double>(width) / captured.width);
  });
}

ScreenSinks Recorder::screenSinks() {
  // The recorder owns the stream and the stream holds these sinks, so a strong pointer here would
  // keep both alive for good. A frame that arrives after the recorder is gone is dropped. This
  // needs a recorder held by a shared_ptr, as the weak pointer is otherwise empty.
  std::weak_ptr<Recorder> weak = weak_from_this();
  ScreenSinks sinks;
  sinks.frame = [weak](Sample frame, const ScreenFrameInfo& info) {
    if (std::shared_ptr<Recorder> self = weak.lock()) self->router_->deliverScreen(std::move(frame), info);
  };
  sinks.audio = [sink = sinkFor(Track::screen, MediaKind::audio)](Sample audio) {
    // Read before the sample is moved away on the next line. NAN marks a block that carries no
    // valid time.
    const double host = audio.presentationTime().valid() ? audio.presentationTime().seconds() : NAN;
    sink(std::move(audio), host);
  };
  sinks.stopped = failureSink(RecorderErrorCode::sourceGone, "The recording source is no longer available.");
  return sinks;
}

void Recorder::startCamera(const std::string& cameraId, bool liveMatte) {
  if (platform_.permissions->authorization(MediaType::video) != CaptureAuthorization::authorized) {
    throw RecorderError(RecorderErrorCode::permissionDenied, "Allow camera access in System Settings.");
  }
  const std::optional<CaptureDeviceInfo> camera = findDevice(MediaType::video, cameraId);
  if (!camera) throw RecorderError(RecorderErrorCode::sourceGone, "That camera is no longer connected.");
  // The camera is set to 30 frames a second whatever rate the command chose for the screen, and
  // its writer and matte are given the same figure.
  configureDevice(camera->uniqueId, Track::camera, DeviceOutputs{.video = true}, 30);
  const auto [width, height] = cappedSize(camera->width, camera->height, 1920);
  addWriter(Track::camera, width, height, 30, false);
  if (liveMatte) startLiveMatte(width, height);
}

// A matte that cannot be made costs only the matte.
void Recorder::startLiveMatte(int width, int height) {
  try {
    std::unique_ptr<PersonSegmenter> segmenter = platform_.segmenter();
    auto matte = std::make_unique<LiveMatte>(folder_->pathOf(LiveMatte::kFileName), width, height, 30,
                                             platform_.openWriter, std::move(segmenter));
    sync([&] {
      // Listed as owned so that a cancel deletes the file. The path has to be read before the
      // matte is moved into the router.
      router_->files().ownedFiles.push_back(matte->path());
      router_->setLiveMatte(std::move(matte));
    });
  } catch (...) {
    standardError("live camera background off: " + mappedError(std::current_exception()).message());
  }
}

void Recorder::startMicrophone(const nlohmann::json& command, const std::string& microphoneId, bool systemAudio) {
  if (platform_.permissions->authorization(MediaType::audio) != CaptureAuthorization::authorized) {
    throw RecorderError(RecorderErrorCode::permissionDenied, "Allow microphone access in System Settings.");
  }
  const std::optional<CaptureDeviceInfo> microphone = findDevice(MediaType::audio, microphoneId);
  if (!microphone) throw RecorderError(RecorderErrorCode::sourceGone, "That microphone is no longer connected.");
  // Added once for both ways of taking the microphone, as the echo-cancelled input and the plain
  // session feed the same track.
  addWriter(Track::mic, std::nullopt, std::nullopt, 30, true);
  // The tap is in place before either input is opened, so it can receive the first block of sound.
  if (boolArgument(command, "voicePcm", false)) startVoiceTap();

  // With the speakers playing into a recorded desktop, the microphone is
  // taken echo-cancelled when the platform can.
  if (systemAudio && isDesktop(kind_) && platform_.voice->speakersPlaying()) {
    // Null means that echo cancellation could not start, and control then falls through to the
    // plain session below.
    if (std::unique_ptr<VoiceInput> voice = startVoice(microphone->uniqueId)) {
      sync([&] {
        voice_ = std::move(voice);
        // Marks the microphone's entry in the manifest, so a reader can tell which way the sound
        // was taken.
        router_->files().setEntryField(Track::mic, "echoCancelled", true);
      });
      return;
    }
  }
  configureDevice(microphone->uniqueId, Track::mic, DeviceOutputs{.audio = true}, 30);
}

void Recorder::startVoiceTap() {
  try {
    auto tap = std::make_unique<VoiceTap>(folder_->pathOf(VoiceTap::kFileName));
    sync([&] {
      // As with the matte, the path is noted for a cancel before the tap is moved away.
      router_->files().ownedFiles.push_back(tap->path());
      router_->setVoiceTap(std::move(tap));
    });
  } catch (const std::exception& error) {
    standardError(std::string("clear voice tap off: ") + error.what());
  }
}

std::unique_ptr<VoiceInput> Recorder::startVoice(const std::string& uniqueId) {
  try {
    // A failure to start is merely logged and leaves the plain microphone to be used, but a stop
    // reported later through the failure sink counts as a lost source.
    return platform_.voice->start(uniqueId, sinkFor(Track::mic, MediaKind::audio),
                                  failureSink(RecorderErrorCode::sourceGone, "The microphone stopped."));
  } catch (const std::exception& error) {
    standardError(std::string("echo cancellation off: ") + error.what());
  } catch (...) {
    standardError("echo cancellation off: unknown error");
  }
  return nullptr;
}

void Recorder::startEvents(const nlohmann::json& source) {
  // Kept in a field because the event recorder is handed the tap without owning it, so the tap has
  // to outlive events_.
  tap_ = platform_.inputTap();
  std::weak_ptr<Recorder> weak = weak_from_this();
  events_ = std::make_unique<EventRecorder>(
      *tap_, [this](std::function<void()> task) { queue_->post(std::move(task)); }, router_->clock(), captured_,
      outputWidth_, outputHeight_, uint32Of(member(source, "windowId")), [weak](const RecorderError& error) {
        if (std::shared_ptr<Recorder> self = weak.lock()) self->failFromAnyThread(std::make_exception_ptr(error));
      });
  // A false result does not fail the start: the recording goes on, no log file is listed as owned
  // and the manifest gives null for "events".
  const bool enabled = events_->start(folder_->pathOf(""));
  sync([&] {
    eventsEnabled_ = enabled;
    if (enabled) router_->files().ownedFiles.push_back(folder_->pathOf(EventRecorder::kFileName));
  });
}

// Returns a copy, so the result stays valid after the device list is gone. The list is fetched
// anew on each call.
std::optional<CaptureDeviceInfo> Recorder::findDevice(MediaType type, const std::string& uniqueId) {
  for (const CaptureDeviceInfo& device : platform_.devices->devices(type)) {
    if (device.uniqueId == uniqueId) return device;
  }
  return std::nullopt;
}

void Recorder::configureDevice(const std::string& uniqueId, Track track, DeviceOutputs outputs, int fps) {
  std::unique_ptr<CaptureSession> made;
  // `made` is filled only when the device has no session yet. A camera and a microphone with the
  // same id therefore share one session, with one output added for each.
  CaptureSession& session = sessionOf(uniqueId, made);
  if (outputs.video && !session.addVideoOutput(fps, sinkFor(track, MediaKind::video))) {
    throw RecorderError(RecorderErrorCode::deviceBusy, "Cannot read camera video.");
  }
  if (outputs.audio && !session.addAudioOutput(sinkFor(track, MediaKind::audio))) {
    throw RecorderError(RecorderErrorCode::deviceBusy, "Cannot read device audio.");
  }
  // A new session is kept only after its outputs were accepted. On an earlier throw `made`
  // destroys it and sessions_ stays as it was.
  if (made) sessions_.push_back(DeviceSession{uniqueId, std::move(made)});
}

// The device's capture session: the one opened already, or a new one in
// `made`.
CaptureSession& Recorder::sessionOf(const std::string& uniqueId, std::unique_ptr<CaptureSession>& made) {
  CaptureSession* session = nullptr;
  for (DeviceSession& device : sessions_) {
    // The list holds its sessions by pointer, so this address stays valid when the list grows.
    if (device.uniqueId == uniqueId) session = device.session.get();
  }
  if (session) return *session;
  try {
    made = platform_.devices->open(uniqueId,
                                   failureSink(RecorderErrorCode::sourceGone, "The recording device disconnected."));
  } catch (...) {
    // Errors of the platform are turned into the recorder's own kind before they reach the
    // command.
    throw mappedError(std::current_exception());
  }
  // The reference points into `made`, so the caller must keep that pointer alive while it uses the
  // session.
  return *made;
}

// Tracks without a picture pass no width or height, as the microphone does.
void Recorder::addWriter(Track track, std::optional<int> width, std::optional<int> height, int fps, bool audio) {
  router_->addWriter(track, width, height, fps, audio, platform_.openWriter);
}

}  // namespace nrv::recorder
