#include "tests/recorder/support/pipewire_pulse_session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "tests/recorder/support/test_servers.h"

namespace nrv::test {
namespace {

bool allInstalled() {
  for (const char* program : {"/usr/bin/dbus-run-session", "/usr/bin/pipewire", "/usr/bin/wireplumber",
                              "/usr/bin/pipewire-pulse", "/usr/bin/pactl"}) {
    if (::access(program, X_OK) != 0) return false;
  }
  return true;
}

}  // namespace

PipeWirePulseSession::PipeWirePulseSession(const std::filesystem::path& folder) {
  if (!allInstalled()) return;
  // The three servers under one session bus; the shell waits for them, so
  // the session ends when they do. Its process group holds them all.
  // wireplumber and pipewire-pulse give up when pipewire does not answer
  // yet, so they start once its socket is there.
  std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", folder.string()},
                                            {"PIPEWIRE_RUNTIME_DIR", folder.string()},
                                            {"HOME", folder.string()},
                                            {"XDG_CONFIG_HOME", (folder / "config").string()},
                                            {"XDG_STATE_HOME", (folder / "state").string()},
                                            {"XDG_DATA_HOME", (folder / "data").string()}};
  for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE", "DISPLAY", "WAYLAND_DISPLAY",
                           "DBUS_SESSION_BUS_ADDRESS"}) {
    env[name] = "";
  }
  leader_ = spawnQuietGroup({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
                             "/usr/bin/pipewire & "
                             "while [ ! -S \"$XDG_RUNTIME_DIR/pipewire-0\" ]; do sleep 0.05; done; "
                             "/usr/bin/wireplumber & /usr/bin/pipewire-pulse & wait"},
                            env);
  if (leader_ < 0) return;
  const std::string address = "unix:" + (folder / "pulse" / "native").string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == leader_) {
      break;  // the session ended by itself
    }
    if (runQuiet({"/usr/bin/pactl", "info"}, {{"PULSE_SERVER", address}, {"HOME", folder.string()}}) == 0) {
      address_ = address;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PipeWirePulseSession::~PipeWirePulseSession() { stopGroup(leader_); }

}  // namespace nrv::test
