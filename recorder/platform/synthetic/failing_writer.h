// Writers that fail on purpose, for tests of a writer that breaks in the
// middle of a recording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "recorder/platform/asset_writer.h"

namespace nrv::recorder {

// Which file's writer fails, and when: at the first sample that lies
// `afterSeconds` or more past the first one appended, or at sample number
// `afterSamples` (counting from 0, all kinds together), whichever comes
// first.
struct WriterFailure {
  std::string fileName;  // "screen.mp4", "mic.m4a", ...
  std::optional<double> afterSeconds;
  std::optional<int64_t> afterSamples;
};

// Writers made by `inner`, except that the writer of `failure.fileName`
// refuses the sample where it fails and every one after it: append() returns
// false, status() is failed and error() a POSIX EIO failure. Up to there the
// file is written as usual, and finishing it completes what was written.
AssetWriterFactory failingWriters(AssetWriterFactory inner, WriterFailure failure);

}  // namespace nrv::recorder
