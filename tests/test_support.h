// Helpers shared by the test programs: child processes and scratch folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nrv::test {

// Where a child's standard stream goes: one of our descriptors (duplicated
// onto it), a file (created or emptied), or, when neither is given, ours.
struct ChildStream {
  int fd = -1;
  std::filesystem::path file;

  static ChildStream descriptor(int fd) { return {fd, {}}; }
  static ChildStream toFile(std::filesystem::path file) { return {-1, std::move(file)}; }
};

// Starts `argv` (argv[0] the program's path) with the given standard input,
// output and error. Our descriptors opened with O_CLOEXEC stay ours. Throws
// when the program cannot start.
pid_t spawnChild(const std::vector<std::string>& argv, const ChildStream& in = {}, const ChildStream& out = {},
                 const ChildStream& err = {});

// Waits for a child to end: its exit status, or 128 + the signal number.
int waitChild(pid_t pid);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on its standard input (then closed) and collects
// both output streams.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "");

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Raw native float32 bytes as samples (a trailing partial sample is dropped).
std::vector<float> floatsOf(const std::string& bytes);
// The 48 kHz mono float32 samples a shell pipeline writes to its standard output.
std::vector<float> clip(const std::string& pipeline);
std::string readFile(const std::filesystem::path& path);

}  // namespace nrv::test
