/*
 * Runs the tool with the voice commands; its result is the exit status.
 */
#include "nrv_voice/entry.h"

int main(int argc, char** argv) {
  return nrv::voice::runVoiceTool(argc, argv, nrv::voice::voiceCommands());
}
