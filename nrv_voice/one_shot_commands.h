// The one-shot commands for the desktop application and lab work:
//
//   nrv-voice bench --model W --input A [--seconds S --from F --rounds R]
//   nrv-voice classes --input A
//   nrv-voice pauses --input A
//
// "bench" times the restoration network on a slice of a recording and emits
// one "bench" event. "classes" prints the speech classifier's rows for a whole
// recording, one GateRow JSON object per line with sorted keys (a file that
// `file --classes` reads back). "pauses" prints the stretches pause skipping
// would cut, one {"start":S,"end":E} line each, in seconds. The rows and pause
// lines are not events: they go through the line-buffered standard output.
// Every input is read with `readAudio`, so any audio file or a raw take works.
#pragma once

#include <filesystem>
#include <string>

#include "nrv_voice/dsp/speech_classifier.h"
#include "nrv_voice/dsp/speech_gate.h"
#include "nrv_voice/options.h"

namespace nrv::voice {

// A classifier failure (also one at creation, such as a missing model file) is
// VoiceError "gate-failed" with the failure's bare description, and no row is
// printed. `speechModel` is the classifier's model file.
void runClasses(const Options& options, const Flags& flags,
                const std::filesystem::path& speechModel = speechModelPath());

// A classifier failure is ignored: the gate then holds whatever rows it
// delivered, possibly none.
void runPauses(const Options& options, const Flags& flags,
               const std::filesystem::path& speechModel = speechModelPath());

// The pauses line of a run of skipped 10 ms frames, without the line feed:
// frames 150 ..< 1200 give {"start":1.5,"end":12.0}.
std::string pauseLine(const Run& run);

}  // namespace nrv::voice
