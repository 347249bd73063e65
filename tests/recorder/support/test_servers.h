// Private servers for tests: an X server (Xvfb), a window manager on it
// (openbox) and a sound server (pulseaudio). Each test program starts its
// own, so tests run side by side; each server is stopped by its own process
// id when its object goes, and no test ever uses or changes a server it did
// not start. A server whose program is missing or that does not start leaves
// its address empty: the test then skips.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nrv::test {

// Starts `argv` (a full path) with `env` added to this process's environment
// (an empty value removes the variable), its standard streams on /dev/null;
// -1 when it cannot be started.
pid_t spawnQuiet(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
// Runs `argv` that way and waits: its exit status, or -1.
int runQuiet(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
// Stops a child started here: SIGTERM, then SIGKILL after `grace` seconds.
void stopChild(pid_t pid, double grace = 5);

// Asks `done` every 20 ms until it says yes or `seconds` have passed; its
// last answer.
bool waitFor(double seconds, const std::function<bool()>& done);
// Like spawnQuiet, but the child leads a process group of its own, so that
// what it starts (a pipeline, a session's servers) can be stopped with it.
pid_t spawnQuietGroup(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
// Stops such a child's group: SIGTERM to the group, and once the child has
// ended (or after `grace` seconds) SIGKILL to whatever of the group is left.
void stopGroup(pid_t leader, double grace = 5);

class XServer {
 public:
  // A screen of `width` x `height` pixels, 24-bit colour, no TCP; `options`
  // are given to the server as well ("-extension", "Composite").
  explicit XServer(int width = 1920, int height = 1080, const std::vector<std::string>& options = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":N", or empty when no server started.
  const std::string& display() const { return display_; }
  // The server's process, for tests that make it go away.
  pid_t pid() const { return pid_; }

 private:
  void launch(const std::string& display, int width, int height, const std::vector<std::string>& options);

  pid_t pid_ = -1;
  int notify_ = -1;
  std::string display_;
};

// openbox on `server`; running() once it has announced itself on the root
// window.
class WindowManager {
 public:
  explicit WindowManager(const XServer& server);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

class PipeWirePulseSession;

// A private sound server, either pulseaudio without the system's
// configuration, on a socket in a folder of its own, or a PipeWire session
// with pipewire-pulse (PipeWirePulseSession); on both a null sink
// "speakers" and a source "microphone" (pulseaudio: a sine source;
// PipeWire, which has no sine modules: a silent virtual source).
class SoundServer {
 public:
  enum class Kind { pulseaudio, pipewire };
  enum class Listeners {
    local,  // the socket, open to every local client
    // also a TCP port on 127.0.0.1 that refuses every client: its cookie is
    // one nobody else has (pulseaudio only)
    alsoRefusing,
  };
  explicit SoundServer(Listeners listeners = Listeners::local);
  explicit SoundServer(Kind kind, Listeners listeners = Listeners::local);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  Kind kind() const { return kind_; }
  // The value for PULSE_SERVER ("unix:/.../native"), or empty.
  const std::string& address() const { return address_; }
  // With Listeners::alsoRefusing: the refusing listener ("tcp:127.0.0.1:N").
  const std::string& refusingAddress() const { return refusingAddress_; }

 private:
  void startPulseAudio(Listeners listeners);
  void startPipeWire();

  Kind kind_;
  pid_t pid_ = -1;
  std::unique_ptr<PipeWirePulseSession> pipewire_;
  std::filesystem::path folder_;
  std::string address_;
  std::string refusingAddress_;
};

// The servers' names, for test names: "PulseAudio", "PipeWire".
std::string soundServerName(SoundServer::Kind kind);

// Points this process's DISPLAY and PULSE_SERVER, which the programs it
// starts inherit, at the given servers: an empty display is none, an empty
// sound address a socket where nothing listens. Wayland is left out.
void useServers(const std::string& display, const std::string& sound);

class RecorderChild;

// A window of a program of its own (tests/recorder/helpers/x11_test_window,
// started with `args`) on $DISPLAY, for as long as the object lives.
class TestWindow {
 public:
  explicit TestWindow(std::vector<std::string> args);
  ~TestWindow();
  pid_t pid() const;
  // The window, or 0 when it did not come on screen.
  uint32_t id = 0;

 private:
  std::unique_ptr<RecorderChild> child_;
};

}  // namespace nrv::test
