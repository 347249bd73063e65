// Helpers shared by the test programs: child processes and scratch folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nrv::test {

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
