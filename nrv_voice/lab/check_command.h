// nrv-voice check --lab D --model W [--out O] [--core-reference F]: the lab
// check. Over a folder of reference recordings it runs the restoration
// network with both piece schemes, the product path (classifier, speech gate,
// pause skipping, restorer, streamed clean-up chain), the offline reference
// chain and the not-finite rescue paths, writes every intermediate and final
// result as an audio file into O (default the temporary folder +
// "nrv-voice-check") and emits one "check" event with every measurement.
//
// The lab folder holds "clipB-original.wav" (clip B), "16c-tf-restormer-mlx48.wav"
// (a reference network output for clip B), "clipB-classes.jsonl" (classifier
// rows for clip B), "original.wav" (clip A) and optionally
// "18-rivalcap-podcast.wav" (clip B as another product processed it); any
// format readAudio reads. Everything is held in memory; the runs go in a fixed
// order and the first error ends the command (files written so far stay).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nrv_voice/dsp/speech_gate.h"
#include "nrv_voice/options.h"
#include "nrv_voice/restore/model_stft.h"
#include "nrv_voice/restore/restorer.h"

namespace nrv::voice {

void runCheck(const Options& options, const Flags& flags);

// Restores a whole clip held in memory: a restorer with `scheme` and
// `bandMode`, the clip as a complete take, the restorer's chunks appended
// until it has none, cut to the clip's length. `gate` has one flag per frame
// of 480 samples (see allSpeech); an empty skip mask skips nothing. Raises the
// restorer's errors.
struct InMemoryRestore {
  std::vector<float> samples;
  std::optional<int64_t> band;  // the restorer's band once it is known
  double skippedSeconds = 0;    // emitted as silence
};
InMemoryRestore restoreClip(const std::vector<float>& x, PieceNetwork& model, const ModelSTFT& stft,
                            const PieceScheme& scheme, BandMode bandMode, const Mask& gate, const Mask& skips = {},
                            std::function<std::shared_ptr<PieceNetwork>()> fallback = {},
                            std::function<bool(int64_t, bool)> spoil = {});

// The gate that calls every frame of n samples speech: n / 480 + 1 frames.
Mask allSpeech(size_t n);

// The rescue path under test: core(175, 12), band once, all speech, the given
// spoil hook, and as fallback the float32 network loaded afresh from the
// "model" option on every call (nothing when that load fails).
std::vector<float> restoreInMemory(const std::vector<float>& x, PieceNetwork& model, const ModelSTFT& stft,
                                   const Options& options, std::function<bool(int64_t pieces, bool rerun)> spoil);

}  // namespace nrv::voice
