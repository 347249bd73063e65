// What the audio file reader and writer share about FFmpeg (internal).
#pragma once

#include <filesystem>
#include <string>

namespace nrv::voice {

// Silences FFmpeg's own log: the tool's standard error carries only its own
// lines, and every failure reaches the caller as an error value.
void quietFFmpegLog();

// The location as a URL that FFmpeg can only take for a local file, whatever
// the path looks like ("http:", "concat:", "pipe:" ...).
std::string ffmpegFileUrl(const std::filesystem::path& location);

// Throws std::runtime_error "<path>: <FFmpeg's description of code>".
[[noreturn]] void failFFmpeg(const std::filesystem::path& location, int code);

}  // namespace nrv::voice
