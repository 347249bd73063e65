// The tracks of a recording and the names they go by outside the recorder.
#pragma once

#include <string_view>

#include "recorder/platform/asset_writer.h"

namespace nrv::recorder {

// One media file of a recording: the screen (its picture and the system
// sound), the camera's picture, the microphone's sound.
enum class Track { screen, camera, mic };

// A sample of a track carries pictures or sound (MediaKind,
// platform/asset_writer.h); only the screen has both.

inline constexpr Track kTracks[] = {Track::screen, Track::camera, Track::mic};

// The track's key in the manifest's "files" (and its name in diagnostics),
// and its file name in the recording folder.
struct TrackNames {
  std::string_view key;
  std::string_view fileName;
};

constexpr TrackNames namesOf(Track track) {
  switch (track) {
    case Track::screen:
      return {"screen", "screen.mp4"};
    case Track::camera:
      return {"camera", "camera.mp4"};
    case Track::mic:
      return {"mic", "mic.m4a"};
  }
  return {"screen", "screen.mp4"};
}

}  // namespace nrv::recorder
