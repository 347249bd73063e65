// make_test_weights: writes a safetensors file of random weights for the
// restoration network (see nrv_voice/restore/test_weights.h).
//
//   make_test_weights --out FILE [--channels C] [--decoder-channels C2]
//       [--hidden H] [--rows K] [--columns S] [--encoder-blocks N]
//       [--decoder-blocks N] [--magnitude 1|2] [--dtype float16|float32]
//       [--seed N]
#include <charconv>
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "nrv_voice/compute/safetensors.h"
#include "nrv_voice/restore/test_weights.h"
#include "tools/tool_options.h"

namespace {

// Reads the whole of `text` as a decimal integer, with no allowance for blanks, a plus sign or a
// fraction: "-5" gives -5, while "", " 5", "+5" and "5.0" throw. Zero and negative values are
// returned as they are; `key` serves only the error message.
int64_t number(const std::string& key, const std::string& text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports success once it has read some digits, so "12x" yields 12 with `end` at the
  // x; comparing `end` with the end of the text is what refuses it. Empty text and values beyond
  // 64 bits come back in `error`.
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument("--" + key + " needs an integer, not \"" + text + "\"");
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    nrv::voice::TestWeightsShape shape;
    std::string out;
    // Fields whose key is not given keep the defaults of `shape`, and a key given twice keeps its
    // last value.
    nrv::tools::readKeyValues(argc, argv, [&](const std::string& key, const std::string& value) {
      if (key == "out")
        out = value;
      else if (key == "channels")
        shape.channels = number(key, value);
      else if (key == "decoder-channels")
        shape.decoderChannels = number(key, value);
      else if (key == "hidden")
        shape.hidden = number(key, value);
      else if (key == "rows")
        shape.projectedRows = number(key, value);
      else if (key == "columns")
        shape.columns = number(key, value);
      else if (key == "encoder-blocks")
        shape.encoderBlocks = static_cast<int>(number(key, value));
      else if (key == "decoder-blocks")
        shape.decoderBlocks = static_cast<int>(number(key, value));
      else if (key == "magnitude")
        shape.magnitudeOutputs = number(key, value);
      else if (key == "seed")
        shape.seed = static_cast<uint64_t>(number(key, value));
      else if (key == "dtype" && (value == "float16" || value == "float32"))
        shape.dtype = value == "float16" ? nrv::voice::compute::Dtype::float16 : nrv::voice::compute::Dtype::float32;
      else
        return false;
      // Reached once a branch has stored its value. An unknown key, or a dtype other than the two
      // names, returns false instead, which readKeyValues turns into an exception.
      return true;
    });
    // Checked only after all pairs are read, since they may come in any order, and before any
    // weights are made.
    if (out.empty()) throw std::invalid_argument("--out FILE is required");
    const auto weights = nrv::voice::makeTestWeights(shape);
    nrv::voice::compute::saveSafetensors(out, weights);
    std::printf("%s: %zu arrays\n", out.c_str(), weights.size());
    return 0;
  } catch (const std::exception& e) {
    // Errors from parsing, making the weights and saving all end here, so the summary on standard
    // output appears only after saveSafetensors has returned.
    std::fprintf(stderr, "make_test_weights: %s\n", e.what());
    return 1;
  }
}
