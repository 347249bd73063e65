// The voice tool's one error kind: a code and a user-facing message.
//
// Commands raise it (as a C++ exception carrying the value) and the entry point
// turns it into the "error" event; any other exception reaching the entry point
// is reported with the code "failed" and its description.
#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace nrv::voice {

// Every code the tool reports. Compared as values; `codeText` gives the
// kebab-case text the "error" event carries.
enum class VoiceErrorCode {
  invalidCommand,
  diskLow,
  gateFailed,
  aborted,
  writeFailed,
  audioUnreadable,
  notFinite,
  modelInvalid,
  failed,
};

constexpr std::string_view codeText(VoiceErrorCode code) {
  switch (code) {
    case VoiceErrorCode::invalidCommand:
      return "invalid-command";
    case VoiceErrorCode::diskLow:
      return "disk-low";
    case VoiceErrorCode::gateFailed:
      return "gate-failed";
    case VoiceErrorCode::aborted:
      return "aborted";
    case VoiceErrorCode::writeFailed:
      return "write-failed";
    case VoiceErrorCode::audioUnreadable:
      return "audio-unreadable";
    case VoiceErrorCode::notFinite:
      return "not-finite";
    case VoiceErrorCode::modelInvalid:
      return "model-invalid";
    case VoiceErrorCode::failed:
      return "failed";
  }
  return "failed";
}

inline std::ostream& operator<<(std::ostream& out, VoiceErrorCode code) { return out << codeText(code); }

class VoiceError : public std::exception {
 public:
  VoiceError(VoiceErrorCode code, std::string message)
      : code_(code), message_(std::move(message)), text_(std::string(codeText(code_)) + ": " + message_) {}

  VoiceErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // "code: message", the form used when this error is written into another message.
  const char* what() const noexcept override { return text_.c_str(); }

  // Every message the tool reports, by code.
  static VoiceError missingOption(const std::string& key) {
    return {VoiceErrorCode::invalidCommand, "Missing --" + key + "."};
  }
  static VoiceError tooLarge(const std::string& key) {
    return {VoiceErrorCode::invalidCommand, "The value of --" + key + " is too large."};
  }
  static VoiceError restoredIsInput(const std::string& path) {
    return {VoiceErrorCode::invalidCommand, "The restored take " + path + " would replace the input."};
  }
  static VoiceError diskLow() {
    return {VoiceErrorCode::diskLow, "The disk is almost full: the clear voice stops, the recording goes on."};
  }
  static VoiceError gateCouldNotStart(const std::string& description) {
    return {VoiceErrorCode::gateFailed, "The speech check could not start: " + description};
  }
  static VoiceError gateFailed(const std::string& description) {
    return {VoiceErrorCode::gateFailed, "The speech check failed: " + description};
  }
  static VoiceError aborted() {
    return {VoiceErrorCode::aborted, "The recording ended before the clear voice was made."};
  }
  static VoiceError writeFailed() { return {VoiceErrorCode::writeFailed, "The clear voice could not be saved."}; }
  // An output the audio writer cannot make; the code is the one the writer's
  // own failure would give.
  static VoiceError outputNotWritable(const std::string& extension) {
    const std::string as = extension.empty() ? "in a file without an extension" : "as a \"" + extension + "\" file";
    return {VoiceErrorCode::failed,
            "The clear voice cannot be saved " + as + ": use .m4a (AAC) or .wav, .caf or .aiff (32-bit float PCM)."};
  }
  static VoiceError noOutputFile(long long freeBytes) {
    return {VoiceErrorCode::writeFailed,
            "The clear voice could not be saved (no output file; free " + std::to_string(freeBytes) + " bytes)."};
  }
  static VoiceError audioUnreadable() { return {VoiceErrorCode::audioUnreadable, "The voice file cannot be read."}; }
  static VoiceError notFinite() {
    return {VoiceErrorCode::notFinite, "The clear voice could not be made for this recording."};
  }
  static VoiceError modelIncomplete(const std::string& arrayName) {
    return {VoiceErrorCode::modelInvalid, "The voice model file is incomplete (" + arrayName + ")."};
  }
  static VoiceError modelNoBlocks() { return {VoiceErrorCode::modelInvalid, "The voice model file has no blocks."}; }
  static VoiceError modelWrongWinograd() {
    return {VoiceErrorCode::modelInvalid, "The voice model file has the wrong Winograd matrices."};
  }
  static VoiceError modelUnexpectedBlockSizes() {
    return {VoiceErrorCode::modelInvalid, "The voice model file has unexpected block sizes."};
  }
  static VoiceError planChanged() { return {VoiceErrorCode::failed, "The voice plan changed under a running span."}; }
  // The classifier's own description of its failure.
  static VoiceError classifierFailed(const std::string& description) {
    return {VoiceErrorCode::gateFailed, description};
  }

 private:
  VoiceErrorCode code_;
  std::string message_;
  std::string text_;
};

}  // namespace nrv::voice
