// What there is to record, for the "sources" and "holdPhones" commands:
// displays, recordable windows (with small PNG thumbnails when asked),
// cameras, microphones and cabled phones.
//
// Nothing here holds state between calls; everything runs on the caller's
// thread.
#pragma once

#include <optional>
#include <string>

#include "common/json_writer.h"
#include "recorder/capture/scaled_picture.h"
#include "recorder/platform/platform.h"

namespace nrv::recorder {

inline constexpr size_t kMaxDisplays = 32;
inline constexpr int kThumbnailMaxWidth = 320;
inline constexpr double kMinWindowSide = 40;  // points

// {"displays", "windows", "cameras", "microphones", "phones"}, each a list:
// - displays, at most 32, in the system's order: "id", "name" ("Main
//   display" or "Display <id>"), "width" and "height" in pixels, "scale"
//   (pixels per point across), "frame" in global points;
// - windows that may be recorded (recordableWindow), in the platform's order,
//   none without screen access: "id", "title", "app", "bundleId", "pid",
//   "frame", "onScreen", and with `thumbnails` a "thumbnail" when one can be
//   made (windowThumbnail);
// - cameras and microphones, phones left out: "id", "name", "isDefault";
// - phones: "id", "name", "kind": "ios".
// Makes phones visible first (CaptureDevices::enablePhones). Throws what the
// platform's content query throws.
json::Object sources(const Platform& platform, bool thumbnails);

// Makes phones visible and counts those visible now: {"phones": n}. Phones
// the system makes visible later are counted by a later call.
json::Object holdPhones(CaptureDevices& devices);

// A window the user may choose: at layer 0; at least 40 x 40 points; owned by
// a known process other than `ownPid`; on screen, or titled and owned by a
// regular application.
bool recordableWindow(const WindowInfo& window, int32_t ownPid);

// The thumbnail size of a picture: s = min(320 / width, 1), each side the
// integer part of side x s, at least 1. Truncated, never rounded.
PixelSize thumbnailSize(int width, int height);

// The picture at its thumbnail size as a PNG in Base64 (no line breaks), or
// nothing when it cannot be made.
std::optional<std::string> windowThumbnail(const PixelBuffer& picture);

}  // namespace nrv::recorder
