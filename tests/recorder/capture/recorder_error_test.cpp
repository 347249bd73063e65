#include "recorder/capture/recorder_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace nrv::recorder {
namespace {

using namespace platform;

const char kNoSpace[] = "There is not enough space to save the recording.";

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
  EXPECT_STREQ(e.what(), "invalid-state: No recording is running.");
}

struct Case {
  const char* name;
  PlatformError error;
  const char* code;
  const char* message;
};

TEST(MappedError, Table) {
  const Case cases[] = {
      {"posix 28", PlatformError::posix(28), "disk-full", kNoSpace},
      {"posix 13", PlatformError::posix(13), "writer-failed", "Permission denied."},
      {"file 640", {kFileDomain, 640, "d"}, "disk-full", kNoSpace},
      {"capture -11807 before the other capture rows", {kCaptureDomain, -11807, "d"}, "disk-full", kNoSpace},
      {"capture -11836", {kCaptureDomain, -11836, "d"}, "permission-denied",
       "Allow recording access in System Settings."},
      {"capture -11852", {kCaptureDomain, -11852, "d"}, "permission-denied",
       "Allow recording access in System Settings."},
      {"capture -11817", {kCaptureDomain, -11817, "d"}, "device-busy", "The camera or microphone is in use."},
      {"capture -11815", {kCaptureDomain, -11815, "d"}, "device-busy", "The camera or microphone is in use."},
      {"capture -11804", {kCaptureDomain, -11804, "d"}, "device-busy", "The camera or microphone is in use."},
      {"capture -11845", {kCaptureDomain, -11845, "d"}, "source-gone", "The recording source disconnected."},
      {"capture -11814", {kCaptureDomain, -11814, "d"}, "source-gone", "The recording source disconnected."},
      {"capture -11808", {kCaptureDomain, -11808, "d"}, "source-gone", "The recording source disconnected."},
      {"capture, other code", {kCaptureDomain, -11800, "Writer broke."}, "writer-failed", "Writer broke."},
      {"screen -3801", {kScreenDomain, -3801, "d"}, "permission-denied",
       "Allow screen recording in System Settings."},
      {"screen row wins over a disk-full cause",
       {kScreenDomain, -3802, "d", cause(PlatformError::posix(28))}, "source-gone",
       "The recording source is no longer available."},
      {"codes belong to their domain", {kFileDomain, 28, "Other."}, "writer-failed", "Other."},
      {"unknown domain", {"elsewhere", 1, "Something failed."}, "writer-failed", "Something failed."},
      {"disk-full cause wins", {kCaptureDomain, -11800, "Outer.", cause(PlatformError::posix(28))},
       "disk-full", kNoSpace},
      {"other cause hidden behind the outer description",
       {kCaptureDomain, -11800, "Outer.", cause({kCaptureDomain, -11815, "Inner."})}, "writer-failed",
       "Outer."},
      {"three deep",
       {"a", 1, "Outer.", cause({"b", 2, "Middle.", cause({kFileDomain, 640, "Inner."})})}, "disk-full",
       kNoSpace},
  };
  for (const Case& c : cases) {
    RecorderError e = mappedError(c.error);
    EXPECT_EQ(codeText(e.code()), c.code) << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
  }
}

TEST(MappedError, OtherExceptions) {
  EXPECT_EQ(mappedError(std::runtime_error("Boom.")).message(), "Boom.");
  EXPECT_EQ(mappedError(std::runtime_error("Boom.")).code(), RecorderErrorCode::writerFailed);
  // Errno failures of the standard library are POSIX errors.
  RecorderError full = mappedError(std::system_error(ENOSPC, std::generic_category(), "write"));
  EXPECT_EQ(full.code(), RecorderErrorCode::diskFull);
  std::filesystem::filesystem_error fs("copy", std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(mappedError(fs).code(), RecorderErrorCode::diskFull);
  // A cause nested with std::throw_with_nested is read like a platform cause.
  try {
    try {
      throw PlatformError::posix(28);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Could not finish the file."));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(mappedError(e).code(), RecorderErrorCode::diskFull);
  }
}

TEST(MappedError, ExceptionPointers) {
  EXPECT_EQ(mappedError(std::make_exception_ptr(RecorderError(RecorderErrorCode::deviceBusy, "X."))).message(), "X.");
  EXPECT_EQ(mappedError(std::make_exception_ptr(42)).code(), RecorderErrorCode::writerFailed);
  EXPECT_EQ(mappedError(std::exception_ptr()).code(), RecorderErrorCode::writerFailed);
}

}  // namespace
}  // namespace nrv::recorder
