/*
 * Builds the JSON replies that list what can be recorded. sources() makes phones visible, reads
 * them as muxed devices and hands their ids to both device lists, so a phone appears under
 * "phones" and not again as a camera or microphone. Windows pass recordableWindow, and with
 * thumbnails each picture is scaled, written as PNG and turned into Base64. A failure at any of
 * these steps yields nothing, and the window is then listed without a thumbnail.
 */
#include "recorder/control/discovery.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "common/base64.h"
#include "recorder/capture/geometry.h"
#include "recorder/capture/scaled_picture.h"

namespace nrv::recorder {
namespace {

json::Array displayEntries(ScreenCapture& screen) {
  std::vector<DisplayInfo> displays = screen.displays();
  if (displays.size() > kMaxDisplays) displays.resize(kMaxDisplays);
  json::Array entries;
  for (const DisplayInfo& display : displays) {
    // The scale divides pixels by points: 2880 pixels across 1440 points give 2.0. The divisor is
    // at least 1.0, so a display reporting zero width cannot cause a division by zero.
    entries.push_back(json::Object{
        {"id", display.id},
        {"name", display.isMain ? std::string("Main display") : "Display " + std::to_string(display.id)},
        {"width", display.pixelWidth},
        {"height", display.pixelHeight},
        {"scale", display.pixelWidth / std::max(display.bounds.width, 1.0)},
        {"frame", rectJSON(display.bounds)},
    });
  }
  return entries;
}

json::Array windowEntries(ScreenCapture& screen, bool thumbnails) {
  json::Array entries;
  // Without access the content query is not made at all, so the reply carries an empty list
  // instead of the query's error.
  if (!screen.accessGranted()) return entries;
  const int32_t ownPid = getpid();
  for (const WindowInfo& window : screen.content(true).windows) {
    // Passing this check also guarantees that window.pid holds a value, which the entry below
    // reads without testing.
    if (!recordableWindow(window, ownPid)) continue;
    json::Object entry{
        {"id", window.id},
        {"title", window.title},
        {"app", window.app},
        {"bundleId", window.bundleId},
        {"pid", *window.pid},
        {"frame", rectJSON(window.frame)},
        {"onScreen", window.onScreen},
    };
    if (thumbnails) {
      if (std::shared_ptr<const PixelBuffer> picture = screen.windowImage(window.id)) {
        if (std::optional<std::string> thumbnail = windowThumbnail(*picture)) entry["thumbnail"] = *thumbnail;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

json::Array deviceEntries(CaptureDevices& devices, MediaType type, const std::set<std::string>& phoneIds) {
  // When there is no default device this is empty and equals no id, so "isDefault" is false for
  // every entry.
  const std::optional<std::string> defaultId = devices.defaultDevice(type);
  json::Array entries;
  for (const CaptureDeviceInfo& device : devices.devices(type)) {
    if (phoneIds.count(device.uniqueId) != 0) continue;
    entries.push_back(
        json::Object{{"id", device.uniqueId}, {"name", device.name}, {"isDefault", device.uniqueId == defaultId}});
  }
  return entries;
}

// PNG of a BGRA picture with packed rows.
std::optional<std::vector<uint8_t>> encodePNG(const PixelBuffer& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_BGRA;
  // Speed over size: a "sources" reply with thumbnails of many windows must
  // come at once, and a thumbnail stays small either way.
  image.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.bytes.data(), 0, nullptr)) return std::nullopt;
  std::vector<uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, picture.bytes.data(), 0, nullptr)) return std::nullopt;
  // The second call sets size to the bytes really written, so the buffer is cut to that length.
  png.resize(size);
  return png;
}

}  // namespace

json::Object sources(const Platform& platform, bool thumbnails) {
  CaptureDevices& devices = *platform.devices;
  // Must come before the device queries, since the phone ids found next decide what the camera and
  // microphone lists leave out.
  devices.enablePhones();
  const std::vector<CaptureDeviceInfo> phones = devices.devices(MediaType::muxed);
  std::set<std::string> phoneIds;
  json::Array phoneEntries;
  for (const CaptureDeviceInfo& phone : phones) {
    phoneIds.insert(phone.uniqueId);
    phoneEntries.push_back(json::Object{{"id", phone.uniqueId}, {"name", phone.name}, {"kind", "ios"}});
  }
  json::Array displays = displayEntries(*platform.screen);
  json::Array windows = windowEntries(*platform.screen, thumbnails);
  return {
      {"displays", std::move(displays)},
      {"windows", std::move(windows)},
      {"cameras", deviceEntries(devices, MediaType::video, phoneIds)},
      {"microphones", deviceEntries(devices, MediaType::audio, phoneIds)},
      {"phones", std::move(phoneEntries)},
  };
}

// Counts the same muxed devices that sources() lists under "phones", without building entries.
json::Object holdPhones(CaptureDevices& devices) {
  devices.enablePhones();
  return {{"phones", static_cast<long long>(devices.devices(MediaType::muxed).size())}};
}

bool recordableWindow(const WindowInfo& window, int32_t ownPid) {
  if (window.layer != 0) return false;
  // Written as a negated "large enough" so that a NaN side, for which each comparison is false, is
  // rejected too. The absolute value lets a side of -50 count as 50.
  if (!(std::fabs(window.frame.width) >= kMinWindowSide && std::fabs(window.frame.height) >= kMinWindowSide)) {
    return false;
  }
  if (!window.pid || *window.pid == ownPid) return false;
  // A window off screen needs both a title and a regular application; one on screen needs neither.
  return window.onScreen || (!window.title.empty() && window.regularApp);
}

PixelSize thumbnailSize(int width, int height) {
  // Only the width is limited. 1280 x 720 gives s = 0.25 and 320 x 180; 200 x 100 keeps its size,
  // as s never exceeds 1. At 4000 x 5, s is 0.08 and the height of 0.4 would truncate to 0, so it
  // is raised to 1.
  const double s = std::min(static_cast<double>(kThumbnailMaxWidth) / width, 1.0);
  return {std::max(1, static_cast<int>(width * s)), std::max(1, static_cast<int>(height * s))};
}

std::optional<std::string> windowThumbnail(const PixelBuffer& picture) {
  // Checked first, because the scaling below relies on the picture's dimensions and bytes
  // agreeing.
  if (!wellFormedBGRA(picture)) return std::nullopt;
  const PixelSize size = thumbnailSize(picture.width, picture.height);
  std::shared_ptr<PixelBuffer> small = scaledPicture(picture, size.width, size.height);
  if (!small) return std::nullopt;
  std::optional<std::vector<uint8_t>> png = encodePNG(*small);
  if (!png) return std::nullopt;
  return base64(*png);
}

}  // namespace nrv::recorder
