// The arrays of a voice model file by name, and the lookup that reports a
// missing one as an incomplete model.
#pragma once

#include <map>
#include <string>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/voice_error.h"

namespace nrv::voice {

using WeightMap = std::map<std::string, compute::Array>;

// The array stored under `key`; throws VoiceError "model-invalid", "The voice
// model file is incomplete (<key>)." when the file has none.
inline const compute::Array& requireWeight(const WeightMap& weights, const std::string& key) {
  const auto it = weights.find(key);
  if (it == weights.end()) throw VoiceError::modelIncomplete(key);
  return it->second;
}

}  // namespace nrv::voice
