// The commands that make a clear voice: "stream" follows a take the recorder
// is still writing and finishes on the line "finish"; "file" processes a
// finished recording in any readable audio format. Both print "ready", the
// progress events and the "done" event of the restore session.
#pragma once

#include "nrv_voice/audio/disk_guard.h"
#include "nrv_voice/options.h"

namespace nrv::voice {

void runStream(const Options& options, const Flags& flags);
void runFile(const Options& options, const Flags& flags);
// The same with every disk guard of the run (conversion, restored file, clear
// voice) asking `capacity` for the free space; tests hand in their own.
void runFile(const Options& options, const Flags& flags, const DiskGuard::CapacitySource& capacity);

}  // namespace nrv::voice
