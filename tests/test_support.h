// Helpers shared by the test programs: child processes and scratch folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nrv::test {

// Where a child's standard stream goes: one of our descriptors (duplicated
// onto it), a file (read for standard input, else created or emptied), or,
// when neither is given, ours.
struct ChildStream {
  int fd = -1;
  std::filesystem::path file;

  static ChildStream descriptor(int fd) { return {fd, {}}; }
  static ChildStream toFile(std::filesystem::path file) { return {-1, std::move(file)}; }
};

enum class ProcessGroup {
  inherited,
  own,  // the child leads a group of its own, so what it starts stops with it
};

// How a child is started. Every program a test starts goes through
// spawnChild (or runProcess on top of it).
struct ChildOptions {
  ChildStream in, out, err;
  // The child's descriptor 3, as the desktop application gives the recorder
  // its phone preview channel; when not given, the child has none (ours are
  // opened with O_CLOEXEC).
  ChildStream fd3;
  // Added to our environment; an empty value removes the variable.
  std::map<std::string, std::string> environment;
  ProcessGroup group = ProcessGroup::inherited;

  // Options with the standard streams given and the rest as above.
  static ChildOptions streams(ChildStream in, ChildStream out = {}, ChildStream err = {}) {
    ChildOptions options;
    options.in = std::move(in);
    options.out = std::move(out);
    options.err = std::move(err);
    return options;
  }
};

// Starts `argv` (argv[0] the program's path). Our descriptors opened with
// O_CLOEXEC stay ours. Throws when the program cannot start.
pid_t spawnChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Waits for a child to end: its exit status, or 128 + the signal number.
int waitChild(pid_t pid);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on its standard input (then closed) and collects
// both output streams; `environment` as in ChildOptions.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::map<std::string, std::string>& environment = {});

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
