// nrv-voice memory [--seconds N] [--dir D]: what the streamed clean-up chain
// costs on a long recording. Writes a synthetic original and restored take of
// N seconds (default 3600) as raw takes into D (default the temporary folder
// + "nrv-voice-memory"), one second at a time, runs the chain with room tone
// over the two files into "clear.m4a", emits one "memory" event with the
// chain's time, its kept share and the process's peak resident size, and
// deletes the three files. Negative seconds count as 0; seconds whose sample
// count does not fit 64 bits are refused with "invalid-command".
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "nrv_voice/dsp/normal_noise.h"
#include "nrv_voice/dsp/speech_classifier.h"
#include "nrv_voice/options.h"

namespace nrv::voice {

void runMemory(const Options& options, const Flags& flags);

// The "seconds" option: 3600 when absent or unparsable, 0 when negative;
// VoiceError "invalid-command" when its sample count would not fit 64 bits.
int64_t memorySeconds(const Options& options);

// The synthetic signal of samples [start, start + take.size()), drawn from
// `noise` (seed 7) in sample order, one Box-Muller pair per sample: a 150 Hz
// tone in noise with a 4 Hz envelope, on for seconds 0 to 5 of every 10 and
// silent for 6 to 9; the restored take adds a little of the pair's second
// value.
void syntheticBlock(int64_t start, NormalNoise& noise, std::vector<float>& take, std::vector<float>& restored);

// The classifier rows of the samples [b0, b1): one every 0.24375 s from
// b0 / 48000, speech 0.9 in the on seconds and 0.01 in the off ones.
void syntheticRows(int64_t b0, int64_t b1, std::vector<GateRow>& rows);

// Writes both takes of `total` samples (replacing any files) and returns the
// rows. Throws std::system_error when a file cannot be written.
std::vector<GateRow> writeSyntheticTakes(const std::filesystem::path& take, const std::filesystem::path& restored,
                                         int64_t total);

}  // namespace nrv::voice
