// Making the media file of one track of a recording, and its manifest entry.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "recorder/capture/media_writer.h"
#include "recorder/capture/track.h"

namespace nrv::recorder {

// What the recording keeps about its track files.
struct TrackFiles {
  std::filesystem::path folder;  // the recording folder
  std::map<Track, std::unique_ptr<MediaWriter>> writers;
  json::Object files;                             // manifest entries, by the track's key
  std::vector<std::filesystem::path> ownedFiles;  // every file the recording made

  // Sets one field of the track's manifest entry, if it has one.
  void setEntryField(Track track, const std::string& field, json::Value value);
  // Leaves the track out of the manifest.
  void dropEntry(Track track) { files.erase(std::string(namesOf(track).key)); }
};

// Creates the track's file in the folder (audio only when no width is given)
// and records its writer and manifest entry: {"path"}, with "width",
// "height" and "fps" when both sides are given, and "hasAudio" for the
// screen. The file joins ownedFiles only once it exists, so a name that was
// taken already is never deleted by a cancel. Throws the writer's error and
// then changes nothing.
void addWriter(TrackFiles& recording, Track track, std::optional<int> width, std::optional<int> height, int fps,
               bool audio, const AssetWriterFactory& open);

}  // namespace nrv::recorder
