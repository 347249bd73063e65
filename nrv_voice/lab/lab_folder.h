// A small synthetic lab folder for the check command, for tests and for trying
// the command where no reference recordings exist: a speech-like clean voice
// (or a recording given instead) under room noise as clip B and clip A, the
// clean voice itself standing in for the reference network output, classifier
// rows from the clean voice's level, and optionally clip B as another product
// might have processed it. Not a judge of quality: the numbers the check
// prints over it only show that every path runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "nrv_voice/dsp/speech_classifier.h"

namespace nrv::voice {

struct LabFolderRecipe {
  double clipBSeconds = 8;
  double clipASeconds = 6;
  uint64_t seed = 1;
  // One pause of this length in the middle of clip B's voice, where only the
  // room is heard; 0: none. From about 3.3 s on the product path skips part
  // of it; up to about 3.9 s the speech gate still spans it (the gate fills
  // gaps under 3 s), so the chain also fills the skipped stretch with room
  // tone. The other pauses are too short for either.
  double pauseSeconds = 0;
  // Also write "18-rivalcap-podcast.wav".
  bool rival = true;
  // A clean voice (48 kHz mono) to use instead of the synthetic one, looped to
  // length; clip A starts half-way into it.
  std::vector<float> voice;
};

// Writes the five lab files (four without `rival`) into `dir`, creating it;
// existing files are replaced. Throws the writer's errors.
void writeLabFolder(const std::filesystem::path& dir, const LabFolderRecipe& recipe);

// Words of voiced syllables (a gliding pitch with two formants) and the odd
// hissed consonant, between pauses of 0.15 to 0.6 s and, every few words, one
// of 2.5 s; peak about 0.5. The same seed gives the same samples.
std::vector<float> syntheticVoice(int64_t samples, uint64_t seed);

// One row per classifier window (0.975 s every 0.24375 s): speech 0.9 where
// the window's level is within 20 dB of the loudest window's, else 0.01.
std::vector<GateRow> voiceRows(const std::vector<float>& voice);

}  // namespace nrv::voice
