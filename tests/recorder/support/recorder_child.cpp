/*
 * Runs the recorder as a child process and exchanges lines of text with it over pipes.
 * RecorderChild owns the process id and the pipe ends and cuts the output into lines.
 * RecorderSession puts JSON on top: it numbers commands and keeps the lines it parses in lines_,
 * so an event that arrives while call() waits for a reply can still be found by waitEvent() or the
 * index lookups.
 */
#include "tests/recorder/support/recorder_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "tests/test_support.h"

namespace nrv::test {

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

RecorderChild::RecorderChild(const std::vector<std::string>& argv, int stdoutFd, int fd3) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  ChildOptions options = ChildOptions::streams(ChildStream::descriptor(inPipe[0]),
                                               ChildStream::descriptor(stdoutFd >= 0 ? stdoutFd : outPipe[1]),
                                               ChildStream::descriptor(errPipe[1]));
  if (fd3 >= 0) options.fd3 = ChildStream::descriptor(fd3);
  pid_ = spawnChild(argv, options);
  // The parent must drop the child's ends: while it held a write end itself, reading the output
  // would never reach its end.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
}

RecorderChild::~RecorderChild() {
  // End of input comes first, giving the child a chance to finish by itself; it is killed only
  // after 60 s.
  closeInput();
  if (pid_ > 0 && wait(60) < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(out_);
  close(err_);
}

void RecorderChild::send(const std::string& line) {
  std::string text = line + "\n";
  if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the recorder");
  }
}

void RecorderChild::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Returns an empty string on timeout, end of output or a read error, and also for an empty line.
// An unfinished line stays in pending_ for the next call.
std::string RecorderChild::line(double timeout) {
  const double deadline = now() + timeout;
  for (;;) {
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string text = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return text;
    }
    const double left = deadline - now();
    pollfd p{out_, POLLIN, 0};
    // The extra millisecond keeps a rest of under 1 ms from becoming a poll that does not wait.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) return "";
    char buffer[65536];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

int RecorderChild::wait(double timeout) {
  const double deadline = now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Death by a signal is told as 128 plus its number, so SIGKILL gives 137. The status can be
      // fetched once; later calls return -1, as a timeout does.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (now() > deadline) return -1;
    usleep(10000);
  }
  return -1;
}

std::string RecorderChild::errors() {
  std::string text;
  char buffer[4096];
  int flags = fcntl(err_, F_GETFL);
  // Without this the loop would block while the child lives and keeps its end open. What is read
  // is consumed, so a second call returns just newer text.
  fcntl(err_, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

RecorderSession::RecorderSession(const std::vector<std::string>& argv, int fd3) : child_(argv, -1, fd3) {
  const std::string ready = child_.line();
  if (ready != R"({"event":"ready","version":"1.0.0"})") throw std::runtime_error("no ready event: " + ready);
}

nlohmann::json RecorderSession::call(nlohmann::json command) {
  const int id = nextId_++;
  command["id"] = id;
  child_.send(command.dump());
  for (;;) {
    // The 60 s apply to each line, not to the whole call.
    const std::string text = child_.line(60);
    if (text.empty()) return nullptr;
    nlohmann::json line = nlohmann::json::parse(text);
    lines_.push_back(line);
    if (!line.contains("event") && line.contains("id") && line["id"] == id) return line;
  }
}

nlohmann::json RecorderSession::waitEvent(const std::string& name, double timeout) {
  const double deadline = now() + timeout;
  for (;;) {
    for (; eventCursor_ < lines_.size(); ++eventCursor_) {
      const nlohmann::json& line = lines_[eventCursor_];
      // The cursor moves past the lines it skips as well: after waiting for the second of two
      // events, a wait for the first no longer finds it, though indexOfEvent() does.
      if (line.contains("event") && line["event"] == name) return lines_[eventCursor_++];
    }
    const double left = deadline - now();
    if (left <= 0) return nullptr;
    const std::string text = child_.line(left);
    if (text.empty()) return nullptr;
    lines_.push_back(nlohmann::json::parse(text));
  }
}

int RecorderSession::indexOfEvent(const std::string& name) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].contains("event") && lines_[i]["event"] == name) return static_cast<int>(i);
  }
  return -1;
}

int RecorderSession::indexOfReply(int id) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (!lines_[i].contains("event") && lines_[i].contains("id") && lines_[i]["id"] == id) return static_cast<int>(i);
  }
  return -1;
}

nlohmann::json ffprobe(const std::string& file, const std::string& args) {
  std::vector<std::string> argv{"/usr/bin/ffprobe", "-v", "error"};
  std::istringstream words(args);
  for (std::string word; words >> word;) argv.push_back(word);
  argv.insert(argv.end(), {"-of", "json", file});
  // With exceptions off, output that is not JSON gives a discarded value instead of a throw.
  return nlohmann::json::parse(runProcess(argv).out, nullptr, false);
}

}  // namespace nrv::test
