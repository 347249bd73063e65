/*
 * Runs child processes and handles temporary files for the tests. spawnChild is the base: it sets
 * up descriptors, environment and process group, and returns at once with a process id that the
 * caller must reap. runProcess builds on it with three pipes, serves them in one poll loop until
 * both outputs end, and then collects the status through waitChild. clip goes one step further and
 * turns a shell pipeline's output into samples.
 */
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace nrv::test {

namespace {

// Our environment with `changes` applied (an empty value removes the name).
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Names are compared whole, up to the "=", so changing PATH leaves PATH_INFO alone. Changed
    // names are dropped here and added below, so each ends up with one value.
    if (changes.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

// The result points into `strings`, which must outlive it and stay unchanged. The closing null is
// how posix_spawn finds the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t spawnChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int target = 0;
  // The order matters: the position in this list is the descriptor number in the child, 0 to 3. A
  // stream with neither descriptor nor file is left as inherited.
  for (const ChildStream* stream : {&options.in, &options.out, &options.err, &options.fd3}) {
    if (stream->fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stream->fd, target);
    } else if (!stream->file.empty()) {
      const int flags = target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
      posix_spawn_file_actions_addopen(&actions, target, stream->file.c_str(), flags, 0644);
    }
    ++target;
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.group == ProcessGroup::own) {
    // 0 stands for the child's own id, which makes it the leader that stopGroup signals through
    // the negative id.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = environmentWith(options.environment);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(vars);
  pid_t pid = -1;
  // No search along PATH: argv[0] must be a path. The error comes back as the result, not in
  // errno.
  const int rc = posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The shell's convention: a child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& environment) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  pid_t pid = -1;
  try {
    ChildOptions options = ChildOptions::streams(ChildStream::descriptor(in[0]), ChildStream::descriptor(out[1]),
                                                 ChildStream::descriptor(err[1]));
    options.environment = environment;
    pid = spawnChild(argv, options);
  } catch (...) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    throw;
  }
  // Our copies of the child's ends must go: while a writing end is open here, the reads below
  // would never see the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Feed standard input and drain both outputs together so that no pipe fills up.
  signal(SIGPIPE, SIG_IGN);
  // SIGPIPE stays ignored for the whole process from here on, so writing to a child that has
  // closed its input gives an error instead of ending the test.
  ProcessResult result;
  size_t written = 0;
  int inFd = in[1];
  // Closed at once, so a child that reads its input sees the end of it and does not wait.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  // Ends when both outputs are closed, whether or not the input was all taken. A grandchild that
  // keeps an output open keeps the loop going.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A child that stops reading is no failure: the rest of the input is dropped and its
        // output is still collected.
        if (w < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out[0] ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        (fds[i].fd == out[0] ? outOpen : errOpen) = false;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(out[0]);
  close(err[0]);
  result.status = waitChild(pid);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nrv-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<float> floatsOf(const std::string& bytes) {
  // Bytes beyond the last whole sample are dropped: 10 bytes give 2 samples.
  std::vector<float> samples(bytes.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

std::vector<float> clip(const std::string& pipeline) {
  const auto r = runProcess({"/bin/sh", "-c", pipeline});
  // Records a failure but goes on, so the caller still gets whatever was printed. The status is
  // that of the pipeline's last command.
  EXPECT_EQ(r.status, 0) << pipeline << "\n" << r.err;
  return floatsOf(r.out);
}

}  // namespace nrv::test
