/*
 * Pins the wording of voice errors: a table checks each listed code's text, and one built error
 * checks how code and message join in what().
 */
#include "nrv_voice/voice_error.h"

#include <gtest/gtest.h>

namespace nrv::voice {
namespace {

TEST(VoiceErrorCode, EachCodeHasTheTextOfTheErrorEvent) {
  // Written out by hand, so a new code goes unchecked until it gets a row here.
  const std::pair<VoiceErrorCode, const char*> codes[] = {
      {VoiceErrorCode::invalidCommand, "invalid-command"},
      {VoiceErrorCode::diskLow, "disk-low"},
      {VoiceErrorCode::gateFailed, "gate-failed"},
      {VoiceErrorCode::aborted, "aborted"},
      {VoiceErrorCode::writeFailed, "write-failed"},
      {VoiceErrorCode::audioUnreadable, "audio-unreadable"},
      {VoiceErrorCode::notFinite, "not-finite"},
      {VoiceErrorCode::modelInvalid, "model-invalid"},
      {VoiceErrorCode::failed, "failed"},
  };
  for (const auto& [code, text] : codes) EXPECT_EQ(codeText(code), text);
}

TEST(VoiceError, ItsTextIsTheCodeAndTheMessage) {
  // Takes the bare option name; the dashes, the sentence and the code come from missingOption.
  const VoiceError error = VoiceError::missingOption("output");
  EXPECT_EQ(error.code(), VoiceErrorCode::invalidCommand);
  EXPECT_STREQ(error.what(), "invalid-command: Missing --output.");
}

}  // namespace
}  // namespace nrv::voice
