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

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "nrv_voice/dsp/speech_classifier.h"
#include "nrv_voice/dsp/speech_gate.h"
#include "nrv_voice/options.h"

namespace nrv::voice {

// Weights from "model" in the default precision; "seconds" (default 4) of
// "input" from "from" (default 4) whole seconds, "rounds" (default 3) timed
// forward passes after one untimed pass. Negative values count as 0.
void runBench(const Options& options, const Flags& flags);

// The timed slice: `seconds` × 48 000 + 960 samples ((50 × seconds + 1) hops
// of the network's STFT) from `from` whole seconds, zeros past the end of the
// samples; negative values count as 0.
std::vector<float> benchSlice(const std::vector<float>& samples, int64_t seconds, int64_t from);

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
