/*
 * Opens a track's media file and enters it in the recording's writer map, manifest and list of
 * owned files.
 */
#include "recorder/control/track_writers.h"

namespace nrv::recorder {

std::string trackFileName(const std::string& track) { return track == "mic" ? "mic.m4a" : track + ".mp4"; }

void addWriter(TrackFiles& recording, const std::string& track, std::optional<int> width, std::optional<int> height,
               int fps, bool audio, const AssetWriterFactory& open) {
  const std::string name = trackFileName(track);
  const std::filesystem::path path = recording.folder / name;
  // Making the writer comes before any change to the recording because it may throw; until then
  // only locals exist.
  auto writer = std::make_unique<MediaWriter>(path, width, height, fps, audio, open);
  recording.ownedFiles.push_back(path);
  recording.writers[track] = std::move(writer);

  // The manifest gets the bare name, such as "screen.mp4"; ownedFiles holds the full path.
  json::Object entry{{"path", name}};
  if (width && height) {
    entry["width"] = *width;
    entry["height"] = *height;
    entry["fps"] = fps;
  }
  if (track == "screen") entry["hasAudio"] = audio;
  recording.files[track] = std::move(entry);
}

}  // namespace nrv::recorder
