// The voice tool's one error kind: a kebab-case code and a user-facing message.
//
// Commands raise it (as a C++ exception carrying the value) and the entry point
// turns it into the "error" event; any other exception reaching the entry point
// is reported with the code "failed" and its description.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace nrv::voice {

class VoiceError : public std::exception {
 public:
  VoiceError(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)), text_(code_ + ": " + message_) {}

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // "code: message", the form used when this error is written into another message.
  const char* what() const noexcept override { return text_.c_str(); }

  // Every message the tool reports, by code.
  static VoiceError missingOption(const std::string& key) {
    return {"invalid-command", "Missing --" + key + "."};
  }
  static VoiceError tooLarge(const std::string& key) {
    return {"invalid-command", "The value of --" + key + " is too large."};
  }
  static VoiceError restoredIsInput(const std::string& path) {
    return {"invalid-command", "The restored take " + path + " would replace the input."};
  }
  static VoiceError diskLow() {
    return {"disk-low", "The disk is almost full: the clear voice stops, the recording goes on."};
  }
  static VoiceError gateCouldNotStart(const std::string& description) {
    return {"gate-failed", "The speech check could not start: " + description};
  }
  static VoiceError gateFailed(const std::string& description) {
    return {"gate-failed", "The speech check failed: " + description};
  }
  static VoiceError aborted() {
    return {"aborted", "The recording ended before the clear voice was made."};
  }
  static VoiceError writeFailed() { return {"write-failed", "The clear voice could not be saved."}; }
  static VoiceError noOutputFile(long long freeBytes) {
    return {"write-failed", "The clear voice could not be saved (no output file; free " +
                                std::to_string(freeBytes) + " bytes)."};
  }
  static VoiceError audioUnreadable() { return {"audio-unreadable", "The voice file cannot be read."}; }
  static VoiceError notFinite() {
    return {"not-finite", "The clear voice could not be made for this recording."};
  }
  static VoiceError modelIncomplete(const std::string& arrayName) {
    return {"model-invalid", "The voice model file is incomplete (" + arrayName + ")."};
  }
  static VoiceError modelNoBlocks() { return {"model-invalid", "The voice model file has no blocks."}; }
  static VoiceError modelWrongWinograd() {
    return {"model-invalid", "The voice model file has the wrong Winograd matrices."};
  }
  static VoiceError modelUnexpectedBlockSizes() {
    return {"model-invalid", "The voice model file has unexpected block sizes."};
  }
  static VoiceError planChanged() { return {"failed", "The voice plan changed under a running span."}; }

 private:
  std::string code_;
  std::string message_;
  std::string text_;
};

}  // namespace nrv::voice
