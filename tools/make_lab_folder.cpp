// make_lab_folder: writes a small synthetic lab folder for `nrv-voice check`
// (see nrv_voice/lab/lab_folder.h).
//
//   make_lab_folder --out DIR [--seconds S] [--clip-a-seconds S] [--seed N]
//       [--voice FILE] [--rival yes|no] [--pause S]
//
// --voice takes a clean voice recording (any file the voice tool reads, e.g.
// `espeak-ng -w voice.wav '...'`) instead of the synthetic voice; --pause puts
// one pause of S seconds in the middle of clip B (about 3.6 s: long enough for
// the product path to skip it, short enough to get room tone).
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/lab/lab_folder.h"
#include "tools/tool_options.h"

int main(int argc, char** argv) {
  try {
    nrv::voice::LabFolderRecipe recipe;
    std::string out;
    nrv::tools::readKeyValues(argc, argv, [&](const std::string& key, const std::string& value) {
      if (key == "out")
        out = value;
      else if (key == "seconds")
        recipe.clipBSeconds = std::stod(value);
      else if (key == "clip-a-seconds")
        recipe.clipASeconds = std::stod(value);
      else if (key == "pause")
        recipe.pauseSeconds = std::stod(value);
      else if (key == "seed")
        recipe.seed = std::stoull(value);
      else if (key == "voice")
        recipe.voice = nrv::voice::readAudio(value);
      else if (key == "rival" && (value == "yes" || value == "no"))
        recipe.rival = value == "yes";
      else
        return false;
      return true;
    });
    if (out.empty()) throw std::invalid_argument("--out DIR is required");
    nrv::voice::writeLabFolder(out, recipe);
    std::printf("%s: lab folder written\n", out.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_lab_folder: %s\n", e.what());
    return 1;
  }
}
