/*
 * Checks how failures of different kinds become a RecorderError, with a code for the wire and a
 * message for the user. Platform errors go through a table of kinds, descriptions and nested
 * causes; standard exceptions and exception pointers must reach the same results. The recurring
 * question is which level decides: some outer kinds settle the result alone, while others give way
 * to a disk-full error found deeper in the chain.
 */
#include "recorder/capture/recorder_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace nrv::recorder {
namespace {

using Kind = PlatformErrorKind;

const char kNoSpace[] = "There is not enough space to save the recording.";

// Wraps a copy of the error as an exception pointer, so calls can be nested to build a chain of
// causes.
std::exception_ptr cause(const PlatformError& e) { return std::make_exception_ptr(e); }

TEST(RecorderErrorCode, WireWords) {
  const std::pair<RecorderErrorCode, const char*> words[] = {
      {RecorderErrorCode::invalidCommand, "invalid-command"}, {RecorderErrorCode::invalidState, "invalid-state"},
      {RecorderErrorCode::permissionDenied, "permission-denied"}, {RecorderErrorCode::deviceBusy, "device-busy"},
      {RecorderErrorCode::sourceGone, "source-gone"},         {RecorderErrorCode::writerFailed, "writer-failed"},
      {RecorderErrorCode::diskFull, "disk-full"},
  };
  for (const auto& [code, word] : words) EXPECT_EQ(codeText(code), word);
}

TEST(MappedError, RecorderErrorMapsToItself) {
  RecorderError e = mappedError(RecorderError(RecorderErrorCode::invalidState, "No recording is running."));
  EXPECT_EQ(e.code(), RecorderErrorCode::invalidState);
  EXPECT_EQ(e.message(), "No recording is running.");
  // what() joins the wire word and the message, while message() returns the text alone.
  EXPECT_STREQ(e.what(), "invalid-state: No recording is running.");
}

// One row of the table: the error to map and the expected result. The code is held as its wire
// word, so a row checks codeText along with the mapping.
struct Case {
  const char* name;
  PlatformError error;
  const char* code;
  const char* message;
};

// Kinds with a fixed result ignore their cause: notAuthorized over errno 28 stays
// permission-denied. A media library error has no such result, so its causes are searched for a
// full disk, and failing that its own description is kept under writer-failed.
TEST(MappedError, Table) {
  // The number 28 means a full disk (ENOSPC) only in a POSIX error; as a media library code it
  // stays writer-failed. In the "three deep" row the search passes a media error and an EIO before
  // it meets diskFull, so looking at the first cause alone would not be enough. A cause of another
  // kind, such as deviceUnavailable, changes neither the code nor the message.
  const Case cases[] = {
      {"posix 28", PlatformError::posix(28), "disk-full", kNoSpace},
      {"posix 13", PlatformError::posix(13), "writer-failed", "Permission denied."},
      {"disk full", {Kind::diskFull, "d"}, "disk-full", kNoSpace},
      {"disk full whatever its cause", {Kind::diskFull, "d", cause({Kind::deviceInUse, "Inner."})}, "disk-full",
       kNoSpace},
      {"not authorized", {Kind::notAuthorized, "d"}, "permission-denied",
       "Allow recording access in System Settings."},
      {"not authorized, over a disk-full cause", {Kind::notAuthorized, "d", cause(PlatformError::posix(28))},
       "permission-denied", "Allow recording access in System Settings."},
      {"device in use", {Kind::deviceInUse, "d"}, "device-busy", "The camera or microphone is in use."},
      {"device unavailable", {Kind::deviceUnavailable, "d"}, "device-busy", "The camera or microphone is in use."},
      {"capture failed", {Kind::captureFailed, "d"}, "device-busy", "The camera or microphone is in use."},
      {"device gone", {Kind::deviceGone, "d"}, "source-gone", "The recording source disconnected."},
      {"device not connected", {Kind::deviceNotConnected, "d"}, "source-gone", "The recording source disconnected."},
      {"sound server gone", {Kind::soundServerGone, "d"}, "source-gone", "The recording source disconnected."},
      {"media library failure", PlatformError::media(-1, "Writer broke."), "writer-failed", "Writer broke."},
      {"screen not authorized", {Kind::screenNotAuthorized, "d"}, "permission-denied",
       "Allow screen recording in System Settings."},
      {"screen row wins over a disk-full cause",
       {Kind::screenStreamFailed, "d", cause(PlatformError::posix(28))}, "source-gone",
       "The recording source is no longer available."},
      {"display gone", {Kind::displayGone, "d"}, "source-gone", "That display is no longer available."},
      {"exclusion refused", {Kind::exclusionRefused, "d"}, "invalid-command",
       "Leaving applications out of the recording is not available on this desktop."},
      {"a library code is not an errno", PlatformError::media(28, "Other."), "writer-failed", "Other."},
      {"media library failure without a code", {Kind::mediaLibrary, "Something failed."}, "writer-failed",
       "Something failed."},
      {"disk-full cause wins", PlatformError::media(-1, "Outer.", cause(PlatformError::posix(28))), "disk-full",
       kNoSpace},
      {"other cause hidden behind the outer description",
       PlatformError::media(-1, "Outer.", cause({Kind::deviceUnavailable, "Inner."})), "writer-failed", "Outer."},
      {"three deep",
       PlatformError::media(1, "Outer.", cause(PlatformError::posix(EIO, cause({Kind::diskFull, "Inner."})))),
       "disk-full", kNoSpace},
  };
  for (const Case& c : cases) {
    RecorderError e = mappedError(c.error);
    // The row's name is printed on a mismatch, because the line number is the same for the whole
    // table.
    EXPECT_EQ(codeText(e.code()), c.code) << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
  }
}

TEST(MappedError, OtherExceptions) {
  // An exception with no more specific meaning keeps its what() text as the message and gets
  // writerFailed.
  EXPECT_EQ(mappedError(std::runtime_error("Boom.")).message(), "Boom.");
  EXPECT_EQ(mappedError(std::runtime_error("Boom.")).code(), RecorderErrorCode::writerFailed);
  // Errno failures of the standard library are POSIX errors.
  RecorderError full = mappedError(std::system_error(ENOSPC, std::generic_category(), "write"));
  EXPECT_EQ(full.code(), RecorderErrorCode::diskFull);
  // make_error_code puts this value in the generic category, where it equals ENOSPC, so it takes
  // the same path as the system_error above.
  std::filesystem::filesystem_error fs("copy", std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(mappedError(fs).code(), RecorderErrorCode::diskFull);
  // A cause nested with std::throw_with_nested is read like a platform cause.
  try {
    try {
      throw PlatformError::posix(28);
    } catch (...) {
      // Must be called inside the catch block, since it stores the exception being handled as the
      // cause. The outer runtime_error alone would map to writerFailed, so diskFull proves that
      // the cause was read.
      std::throw_with_nested(std::runtime_error("Could not finish the file."));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(mappedError(e).code(), RecorderErrorCode::diskFull);
  }
}

TEST(MappedError, ExceptionPointers) {
  EXPECT_EQ(mappedError(std::make_exception_ptr(RecorderError(RecorderErrorCode::deviceBusy, "X."))).message(), "X.");
  // An int is not a std::exception, so it has no text to read and only the fallback code is
  // checked.
  EXPECT_EQ(mappedError(std::make_exception_ptr(42)).code(), RecorderErrorCode::writerFailed);
  // A null pointer holds nothing to rethrow, and rethrowing it would be undefined behaviour, so it
  // has to be handled before that.
  EXPECT_EQ(mappedError(std::exception_ptr()).code(), RecorderErrorCode::writerFailed);
}

}  // namespace
}  // namespace nrv::recorder
