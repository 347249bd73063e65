// The FFmpeg media file writer.
#pragma once

#include <filesystem>
#include <memory>

#include "recorder/platform/asset_writer.h"

namespace nrv::recorder {

// libx264 (High, no B-frames), the native AAC encoder, the "mp4" or "ipod"
// muxer, over a file created with O_EXCL | O_NOFOLLOW; encoding on a thread
// of the writer's own (ThreadedWriter).
std::unique_ptr<AssetWriter> openFFmpegWriter(const std::filesystem::path& path, FileType type);

}  // namespace nrv::recorder
