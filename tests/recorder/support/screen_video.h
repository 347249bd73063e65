// What the screen recording tests of every backend share: the commands that
// start and time a recording, and the pictures read back from its video.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace nrv::test {

class RecorderSession;

// A "start" of `source` into `folder` at `fps`.
nlohmann::json startCommand(const std::filesystem::path& folder, nlohmann::json source, int fps = 30);

// The displays the recorder lists, left to right.
nlohmann::json displaysOf(RecorderSession& recorder);

// Starts `start`, records `seconds` after the first frame (which may take up
// to `firstFrameWithin` seconds) and stops: the manifest, or null when any
// step failed. The recording ends where the recorder had the stop, however
// late a busy machine let it read the line.
nlohmann::json record(RecorderSession& recorder, const nlohmann::json& start, double seconds,
                      double firstFrameWithin = 10);

// The screen video as the writer makes it: H.264 High without B-frames at
// `fps`, agreeing with the manifest's length and holding its frames, and
// with `keyFrames` a key frame every 2 s from the start.
enum class KeyFrames { unchecked, everyTwoSeconds };
void expectScreenVideo(const std::filesystem::path& file, int fps, const nlohmann::json& manifest,
                       KeyFrames keyFrames);

// The picture shown at `at` seconds as packed RGB rows.
std::string pictureAt(const std::filesystem::path& file, double at);

struct Box {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // inclusive; empty when x1 < x0
  int pixels = 0;
};

// Where the pixels of colour 0xRRGGBB lie (within the tolerance that the
// encoder's colour subsampling needs).
Box boxOf(const std::string& rgb, int width, unsigned colour);

// `box` lies at x, y with size w x h, within 2 pixels.
void expectBoxAt(const Box& box, int x, int y, int w, int h);

}  // namespace nrv::test
