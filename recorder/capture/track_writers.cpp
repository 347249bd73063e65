/*
 * Opens a track's media file and keeps the writer map, the list of owned files and the manifest
 * entries in step. The writer is built into a local before the shared record is touched, so an
 * error from opening leaves that record as it was.
 */
#include "recorder/capture/track_writers.h"

namespace nrv::recorder {

void TrackFiles::setEntryField(Track track, const std::string& field, json::Value value) {
  auto it = files.find(std::string(namesOf(track).key));
  const json::Object* entry = it == files.end() ? nullptr : it->second.asObject();
  if (!entry) return;
  // The entry is reached through a const pointer, so it is copied, changed and stored back whole.
  json::Object updated = *entry;
  updated[field] = std::move(value);
  it->second = std::move(updated);
}

void addWriter(TrackFiles& recording, Track track, std::optional<int> width, std::optional<int> height, int fps,
               bool audio, const AssetWriterFactory& open) {
  const std::string name(namesOf(track).fileName);
  const std::filesystem::path path = recording.folder / name;
  auto writer = std::make_unique<MediaWriter>(path, width, height, fps, audio, open);
  recording.ownedFiles.push_back(path);
  recording.writers[track] = std::move(writer);

  json::Object entry{{"path", name}};
  if (width && height) {
    entry["width"] = *width;
    entry["height"] = *height;
    entry["fps"] = fps;
  }
  if (track == Track::screen) entry["hasAudio"] = audio;
  recording.files[std::string(namesOf(track).key)] = std::move(entry);
}

}  // namespace nrv::recorder
