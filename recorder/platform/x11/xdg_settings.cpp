/*
 * Hands an address to xdg-open in a child process and polls for its exit, killing it at the time
 * limit.
 */
#include "recorder/platform/x11/xdg_settings.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace nrv::recorder::x11 {

XdgSettingsOpener::XdgSettingsOpener(std::chrono::milliseconds limit) : limit_(limit) {}

bool XdgSettingsOpener::openPrivacyPane(const std::string& anchor) {
  std::string program = "xdg-open";
  std::string address = kPrivacySettingsAddress + anchor;
  char* argv[] = {program.data(), address.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Applies in the child only, which then can neither read the recorder's standard input nor mix
  // text into its output.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;

  const auto deadline = std::chrono::steady_clock::now() + limit_;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal has no exit status and counts as a failure, as does 127, which can
  // mean that the program could not be run.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace nrv::recorder::x11
