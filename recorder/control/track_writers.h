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

namespace nrv::recorder {

// What the recording keeps about its track files.
struct TrackFiles {
  std::filesystem::path folder;  // the recording folder
  std::map<std::string, std::unique_ptr<MediaWriter>> writers;  // by track name
  json::Object files;                                           // manifest entries, by track name
  std::vector<std::filesystem::path> ownedFiles;                // every file the recording made
};

// "mic.m4a" for the track "mic", "<track>.mp4" for the others.
std::string trackFileName(const std::string& track);

// Creates the track's file in the folder (audio only when no width is given)
// and records its writer and manifest entry: {"path"}, with "width",
// "height" and "fps" when both sides are given, and "hasAudio" for the
// screen. The file joins ownedFiles only once it exists, so a name that was
// taken already is never deleted by a cancel. Throws the writer's error and
// then changes nothing.
void addWriter(TrackFiles& recording, const std::string& track, std::optional<int> width, std::optional<int> height,
               int fps, bool audio, const AssetWriterFactory& open);

}  // namespace nrv::recorder
