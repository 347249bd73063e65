/*
 * Starts, watches and stops the child processes that tests use as servers. Xvfb, openbox and
 * pulseaudio go through spawnQuiet, and each constructor then waits for a sign of life: a number
 * on a pipe, a property on the root window, an answer to pactl. Only after that sign are display_,
 * running_ or address_ filled in, so a failed start shows as an empty or false value. The
 * destructors end the children with stopChild, which also reaps them, and a folder is removed only
 * once the server using it is gone.
 */
#include "tests/recorder/support/test_servers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/recorder/support/pipewire_pulse_session.h"
#include "tests/recorder/support/recorder_child.h"
#include "tests/test_support.h"

namespace nrv::test {
namespace {

// Whether a window manager has announced itself on the display's root.
bool windowManagerAnnounced(const std::string& display) {
  // The connection must be given to xcb_disconnect even when it failed, since xcb_connect returns
  // an object in both cases.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool announced = false;
  if (xcb_connection_has_error(c) == 0) {
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    // The 1 asks for the atom only if it exists already, so that asking does not create it. The
    // length leaves out the terminating zero.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    if (atom && atom->atom != XCB_ATOM_NONE) {
      xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      xcb_get_property_reply_t* value = xcb_get_property_reply(
          c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      // One 32-bit window id is 4 bytes. A property that is not set has length 0, and one of
      // another type than WINDOW returns no value either.
      announced = value && xcb_get_property_value_length(value) == 4;
      std::free(value);
    }
    std::free(atom);
  }
  xcb_disconnect(c);
  return announced;
}

// Descriptors without O_CLOEXEC stay open in the child.
pid_t spawnWith(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                ProcessGroup group) {
  // A missing program is found here, before anything is spawned, so callers see the same -1 as for
  // a failed spawn.
  if (::access(argv[0].c_str(), X_OK) != 0) return -1;
  const ChildStream quiet = ChildStream::toFile("/dev/null");
  ChildOptions options = ChildOptions::streams(quiet, quiet, quiet);
  options.environment = env;
  options.group = group;
  try {
    return spawnChild(argv, options);
  } catch (const std::runtime_error&) {
    return -1;
  }
}

}  // namespace

pid_t spawnQuiet(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  return spawnWith(argv, env, ProcessGroup::inherited);
}

pid_t spawnQuietGroup(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  return spawnWith(argv, env, ProcessGroup::own);
}

void stopGroup(pid_t leader, double grace) {
  // A leader of 0 would make the kill below signal the caller's own group, and -1 would turn into
  // process 1.
  if (leader <= 0) return;
  ::kill(-leader, SIGTERM);
  // The leader stays unreaped while its group is finished off, so that its
  // id cannot pass to another process meanwhile.
  waitFor(grace, [&] {
    // Zeroed because waitid also returns 0 under WNOHANG when nothing has ended yet; si_pid then
    // stays 0 and the wait goes on.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == leader;
  });
  ::kill(-leader, SIGKILL);
  // Only this call reaps the leader, after the last signal to the group has been sent.
  int status = 0;
  ::waitpid(leader, &status, 0);
}

int runQuiet(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  const pid_t pid = spawnQuiet(argv, env);
  if (pid < 0) return -1;
  int status = 0;
  // A program ended by a signal gives -1 too, just like one that never started.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void stopChild(pid_t pid, double grace) {
  // For kill, 0 means the caller's whole group and -1 every process it may signal, so the "not
  // started" value must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  // The question itself reaps the child. Once it has said yes the id may belong to another
  // process, hence the return before SIGKILL.
  if (waitFor(grace, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// Display numbers are picked from the process id, since servers that hunt
// for a free number at the same moment can trip over one another's lock
// files.
XServer::XServer(int width, int height, const std::vector<std::string>& options) {
  for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) {
    // For process id 1000 the three attempts give :2200, :2331 and :2462. The numbers stay within
    // 200 to 5199.
    launch(":" + std::to_string(200 + (::getpid() * 7 + attempt * 131) % 5000), width, height, options);
  }
}

XServer::~XServer() {
  stopChild(pid_);
  if (notify_ >= 0) ::close(notify_);
}

void XServer::launch(const std::string& display, int width, int height,
                     const std::vector<std::string>& options) {
  int fds[2];
  // Both ends close on exec. The copy made by F_DUPFD does not, so the server inherits it, and a
  // number of at least 10 keeps it clear of the descriptors that spawnChild fills.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The writing end alone goes to the server.
  const int writeEnd = ::fcntl(fds[1], F_DUPFD, 10);
  ::close(fds[1]);
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> argv = {"/usr/bin/Xvfb", display,  "-displayfd", std::to_string(writeEnd), "-noreset",
                                   "-nolisten",    "tcp",    "-screen",    "0",                      size};
  argv.insert(argv.end(), options.begin(), options.end());
  pid_ = spawnQuiet(argv, {});
  ::close(writeEnd);
  // The server writes its display number once it accepts connections, and
  // exits when the display is taken. The pipe stays open while it runs: a
  // server that cannot write the number (again, after a reset) gives up.
  notify_ = fds[0];
  pollfd p{fds[0], POLLIN, 0};
  char number[16] = {};
  // Our copies of the writing end are closed by now, so a server that exits causes an end of file:
  // poll wakes, read returns 0, and the attempt fails without waiting the full 20 seconds.
  if (pid_ > 0 && ::poll(&p, 1, 20000) == 1 && ::read(fds[0], number, sizeof number - 1) > 0) {
    display_ = display;
    return;
  }
  // Both members go back to -1 so that the next attempt starts afresh and the destructor neither
  // signals an old id nor closes a descriptor twice.
  stopChild(pid_);
  pid_ = -1;
  ::close(notify_);
  notify_ = -1;
}

WindowManager::WindowManager(const XServer& server) {
  if (server.display().empty()) return;
  pid_ = spawnQuiet({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", server.display()}});
  if (pid_ < 0) return;
  running_ = waitFor(20, [&] { return windowManagerAnnounced(server.display()); });
}

WindowManager::~WindowManager() { stopChild(pid_); }

SoundServer::SoundServer(Listeners listeners) : SoundServer(Kind::pulseaudio, listeners) {}

SoundServer::SoundServer(Kind kind, Listeners listeners) : kind_(kind) {
  char folder[] = "/tmp/nrv-pulse-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return;
  folder_ = folder;
  if (kind == Kind::pipewire) {
    startPipeWire();
  } else {
    startPulseAudio(listeners);
  }
}

void SoundServer::startPipeWire() {
  pipewire_ = std::make_unique<PipeWirePulseSession>(folder_);
  if (pipewire_->address().empty()) return;
  const std::map<std::string, std::string> env = {{"PULSE_SERVER", pipewire_->address()}, {"HOME", folder_.string()}};
  // The default sink can be set once wireplumber has started its policy,
  // a moment after pipewire-pulse answers.
  const bool made =
      runQuiet({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=speakers"}, env) == 0 &&
      runQuiet({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=microphone",
                "sink_properties=media.class=Audio/Source/Virtual"},
               env) == 0 &&
      waitFor(20, [&] { return runQuiet({"/usr/bin/pactl", "set-default-sink", "speakers"}, env) == 0; });
  // Published only when both devices and the default sink are in place; a partial setup counts as
  // no server.
  if (made) address_ = pipewire_->address();
}

void SoundServer::startPulseAudio(Listeners listeners) {
  const std::string socket = folder_ / "native";
  // With -n the default startup script is not read, so the modules named by -L are the ones loaded
  // at startup. The idle time of -1 keeps the server running while no client is connected.
  std::vector<std::string> argv = {
      "/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
      "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
      "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
      "-L", "module-null-sink sink_name=speakers",
      "-L", "module-sine-source source_name=microphone"};
  std::string refusing;
  if (listeners == Listeners::alsoRefusing) {
    const std::string cookie = (folder_ / "cookie").string();
    std::string bytes(256, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + ::getpid()) & 0xFF);
    std::ofstream(cookie, std::ios::binary) << bytes;
    // Between 20000 and 39999, spread by process id: 45123 gives 25123.
    const int port = 20000 + ::getpid() % 20000;
    argv.push_back("-L");
    argv.push_back("module-native-protocol-tcp listen=127.0.0.1 port=" + std::to_string(port) +
                   " auth-anonymous=0 auth-cookie=" + cookie);
    refusing = "tcp:127.0.0.1:" + std::to_string(port);
  }
  // Its home and runtime folder are its own, so it neither reads nor
  // changes the user's configuration, cookie or server.
  pid_ = spawnQuiet(argv, {{"HOME", folder_.string()}, {"XDG_RUNTIME_DIR", folder_.string()}, {"DISPLAY", ""},
                           {"PULSE_SERVER", ""}});
  if (pid_ < 0) return;
  const std::string address = "unix:" + socket;
  if (waitFor(20, [&] {
        // The cheap look for the socket comes first, so that pactl is not started while there is
        // nothing to connect to.
        return ::access(socket.c_str(), F_OK) == 0 &&
               runQuiet({"/usr/bin/pactl", "info"}, {{"PULSE_SERVER", address}, {"HOME", folder_.string()}}) == 0;
      })) {
    address_ = address;
    refusingAddress_ = refusing;
  }
}

SoundServer::~SoundServer() {
  stopChild(pid_);
  // Reset by hand, because members are destroyed after this body, when the folder would already
  // have been removed.
  pipewire_.reset();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string soundServerName(SoundServer::Kind kind) {
  return kind == SoundServer::Kind::pipewire ? "PipeWire" : "PulseAudio";
}

void useServers(const std::string& display, const std::string& sound) {
  if (display.empty()) {
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  ::setenv("PULSE_SERVER", sound.empty() ? "unix:/nonexistent/nrv-test/native" : sound.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
}

TestWindow::TestWindow(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(NRV_TEST_BIN_DIR) + "/x11_test_window");
  child_ = std::make_unique<RecorderChild>(args);
  const std::string line = child_->line(20);
  // The program's first line is its window id in decimal; no line within 20 seconds leaves 0.
  id = line.empty() ? 0 : static_cast<uint32_t>(std::stoul(line));
}

// Defined here because the header only declares RecorderChild, and unique_ptr needs the whole type
// to delete it.
TestWindow::~TestWindow() = default;

pid_t TestWindow::pid() const { return child_->pid(); }

bool waitFor(double seconds, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asked once more after the deadline, so a condition that came true during the last sleep still
  // counts, and 0 seconds still means one question.
  return done();
}

}  // namespace nrv::test
