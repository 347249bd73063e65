// A recorder process for tests: its standard input stays open until the test
// closes it, its output is read line by line, and descriptor 3 can be given
// a pipe as the desktop application does for the phone preview.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nrv::test {

class RecorderChild {
 public:
  // Runs `argv`; `stdoutFd` replaces the output pipe, `fd3` becomes the
  // child's descriptor 3 (else it has none).
  explicit RecorderChild(const std::vector<std::string>& argv, int stdoutFd = -1, int fd3 = -1);
  ~RecorderChild();
  RecorderChild(const RecorderChild&) = delete;
  RecorderChild& operator=(const RecorderChild&) = delete;

  void send(const std::string& line);
  // Closes standard input: the end of the command stream.
  void closeInput();
  // The next line of standard output, or "" after `timeout` seconds or at its
  // end.
  std::string line(double timeout = 30);
  // The exit status, or -1 when the process does not end within `timeout`
  // seconds.
  int wait(double timeout = 30);
  // What the process wrote to standard error (after it ended).
  std::string errors();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
};

// A recorder driven by commands: every output line is kept in order, events
// and replies alike.
class RecorderSession {
 public:
  explicit RecorderSession(const std::vector<std::string>& argv, int fd3 = -1);

  // Sends `command` with the next id and returns its reply line; lines before
  // it are kept.
  nlohmann::json call(nlohmann::json command);
  // The next event named `name` (already seen or arriving within `timeout`
  // seconds); null when none came.
  nlohmann::json waitEvent(const std::string& name, double timeout = 30);
  // Index in lines() of the first line that satisfies: an event named `name`
  // or the reply with `id`; -1 when there is none.
  int indexOfEvent(const std::string& name) const;
  int indexOfReply(int id) const;

  const std::vector<nlohmann::json>& lines() const { return lines_; }
  RecorderChild& child() { return child_; }
  int lastId() const { return nextId_ - 1; }

 private:
  RecorderChild child_;
  std::vector<nlohmann::json> lines_;
  size_t eventCursor_ = 0;
  int nextId_ = 1;
};

// ffprobe's JSON answer for `args` on `file`.
nlohmann::json ffprobe(const std::string& file, const std::string& args);

}  // namespace nrv::test
