/*
 * Brings up a headless desktop one server at a time, each step waiting until the one before can be
 * used: bus, PipeWire, then WirePlumber and mutter. The first step that fails records its reason
 * in problem_ and ends the constructor, while the destructor copes with whatever had been started.
 * All of them share one private folder and one bus address, and that address is also how services
 * started by the bus are recognised at the end. Tests call use() before starting programs, and
 * grantScreenCast() before a screen cast that should open no dialog.
 */
#include "tests/recorder/support/wayland_desktop.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "tests/recorder/support/recorder_child.h"
#include "tests/recorder/support/test_servers.h"
#include "tests/test_support.h"

namespace nrv::test {
namespace {

namespace fs = std::filesystem;

// What mutter calls its virtual monitor (vendor:product:serial), the key the
// portal keeps a remembered grant under.
constexpr char kVirtualMonitor[] = "MetaVendor:MetaVirtualMonitor:0x00";

// Gives standard output alone. gdbus reports errors on standard error, so an empty result means
// the call failed.
std::string gdbus(const std::string& bus, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/gdbus", "call", "--address", bus});
  return runProcess(args).out;
}

// The reply is printed as "(true,)" or "(false,)". A bus that does not answer yet gives an empty
// text, which counts as not owned, so this can be polled during startup.
bool nameOwned(const std::string& bus, const std::string& name) {
  return gdbus(bus, {"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                     "org.freedesktop.DBus.NameHasOwner", name})
             .find("true") != std::string::npos;
}

// The processes of this desktop that the bus started on demand (the
// portals, the permission store, the accessibility bus): every process whose
// environment names the desktop's bus, but for this one. The bus hands them
// to init at once, so they are found by their environment, not as children.
std::vector<pid_t> activatedOn(const std::string& bus) {
  const std::string entry = "DBUS_SESSION_BUS_ADDRESS=" + bus;
  std::vector<pid_t> out;
  for (const fs::directory_entry& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    // Only the folders named by a number are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    // The environment of another user's process cannot be opened; the loop below then reads
    // nothing and the process is passed over.
    std::ifstream in(dir.path() / "environ", std::ios::binary);
    std::string variable;
    // Entries in environ are separated by zero bytes, and comparing whole entries keeps a bus
    // address that merely begins the same from matching.
    while (std::getline(in, variable, '\0')) {
      if (variable == entry) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// Whether `pid` still runs (a zombie has ended).
bool runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The line reads "412 (name) S ...", and the name may itself hold spaces and parentheses. The
  // last ")" therefore ends it, and the state letter stands two characters further on.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string randomId() {
  std::random_device random;
  // 36 characters and the terminating zero. The fixed 4 and 8 in the format mark a random (version
  // 4) UUID.
  char id[37];
  std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%04x%08x", random(), random() & 0xFFFF, random() & 0xFFF,
                random() & 0xFFF, random() & 0xFFFF, random());
  return id;
}

}  // namespace

WaylandDesktop::WaylandDesktop(int width, int height) {
  for (const char* program : {"/usr/bin/dbus-daemon", "/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/mutter",
                              "/usr/bin/gdbus", "/usr/libexec/xdg-desktop-portal",
                              "/usr/libexec/xdg-desktop-portal-gnome"}) {
    if (::access(program, X_OK) != 0) {
      problem_ = std::string("no ") + program;
      return;
    }
  }
  char pattern[] = "/tmp/nrv-wayland-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    problem_ = "no private folder";
    return;
  }
  folder_ = pattern;
  ::chmod(folder_.c_str(), 0700);
  // Made in advance so that the XDG variables below point at folders that exist.
  for (const char* sub : {"config", "data", "state"}) fs::create_directories(folder_ / sub);
  bus_ = "unix:path=" + (folder_ / "bus").string();
  waylandDisplay_ = "wayland-nrv";

  std::map<std::string, std::string> env = {
      {"HOME", folder_.string()},
      {"XDG_RUNTIME_DIR", folder_.string()},
      {"XDG_CONFIG_HOME", (folder_ / "config").string()},
      {"XDG_DATA_HOME", (folder_ / "data").string()},
      {"XDG_STATE_HOME", (folder_ / "state").string()},
      {"XDG_CURRENT_DESKTOP", "GNOME"},
      {"XDG_SESSION_TYPE", "wayland"},
      {"DBUS_SESSION_BUS_ADDRESS", bus_},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      {"PULSE_SERVER", ""},
  };
  // Without forking, the process id returned here stays that of the bus, which the destructor
  // needs to stop it.
  busPid_ = spawnQuiet({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_}, env);
  if (busPid_ < 0 || !waitFor(10, [&] { return nameOwned(bus_, "org.freedesktop.DBus"); })) {
    problem_ = "the session bus did not start";
    return;
  }
  pipewire_ = spawnQuiet({"/usr/bin/pipewire"}, env);
  // The socket appears in XDG_RUNTIME_DIR; WirePlumber and mutter are started after it because
  // they connect there.
  if (pipewire_ < 0 || !waitFor(10, [&] { return fs::exists(folder_ / "pipewire-0"); })) {
    problem_ = "pipewire did not start";
    return;
  }
  wireplumber_ = spawnQuiet({"/usr/bin/wireplumber"}, env);
  mutter_ = spawnQuiet({"/usr/bin/mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=" + waylandDisplay_,
                        "--virtual-monitor", std::to_string(width) + "x" + std::to_string(height)},
                       env);
  if (wireplumber_ < 0 || mutter_ < 0 ||
      !waitFor(30, [&] {
        // Both are needed: the socket lets clients show windows, and the bus name shows that
        // screen casts can be asked for.
        return fs::exists(folder_ / waylandDisplay_) && nameOwned(bus_, "org.gnome.Mutter.ScreenCast");
      })) {
    problem_ = "mutter did not start";
    return;
  }
  // The portal, started later by the bus, must find this desktop.
  env["WAYLAND_DISPLAY"] = waylandDisplay_;
  // Given names without values, the tool passes on the values from its own environment, which is
  // why it runs with `env`.
  if (runQuiet({"/usr/bin/dbus-update-activation-environment", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
                "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"},
               env) != 0) {
    problem_ = "the bus's activation environment could not be set";
  }
}

WaylandDesktop::~WaylandDesktop() {
  // Clients go before the server they use: PipeWire ends last of the three.
  for (pid_t pid : {mutter_, wireplumber_, pipewire_}) {
    if (pid > 0) stopChild(pid);
  }
  // Not our children: asked to end and waited for, so none writes into the
  // folder after it is removed.
  if (busPid_ > 0) {
    std::vector<pid_t> activated = activatedOn(bus_);
    // The bus was started with its own address in the environment, so it is in the list as well.
    // It must outlast the services and, being our child, be reaped by stopChild. A program started
    // after use() that still runs carries the entry too and is ended with the services.
    std::erase(activated, busPid_);
    for (pid_t pid : activated) ::kill(pid, SIGTERM);
    waitFor(5, [&] { return std::none_of(activated.begin(), activated.end(), runs); });
    for (pid_t pid : activated) {
      // Asked again for each one, so that only those that outlasted the 5 seconds are killed.
      if (runs(pid)) ::kill(pid, SIGKILL);
    }
    stopChild(busPid_);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

// Changes the whole process and does not put the old values back. setenv copies its strings, so
// the temporaries may go at once.
void WaylandDesktop::use() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", waylandDisplay_.c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (folder_ / "state").c_str(), 1);
  ::setenv("HOME", folder_.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("NRV_RECORDER_SCREEN");
}

fs::path WaylandDesktop::tokenFile() const { return folder_ / "state" / "nrv-recorder" / "screencast-token"; }

bool WaylandDesktop::grantScreenCast() {
  const std::string id = randomId();
  const std::vector<std::string> store = {"--dest", "org.freedesktop.impl.portal.PermissionStore", "--object-path",
                                          "/org/freedesktop/impl/portal/PermissionStore", "--method"};
  auto call = [&](std::vector<std::string> args) {
    std::vector<std::string> all = store;
    all.insert(all.end(), args.begin(), args.end());
    return gdbus(bus_, all);
  };
  // A method that returns nothing still prints "()" on success, so empty output is the sign of
  // failure here and below.
  if (call({"org.freedesktop.impl.portal.PermissionStore.SetPermission", "screencast", "true", id, "", "['yes']"})
          .empty()) {
    return false;
  }
  // GVariant text. The outer angle brackets make it the variant that SetValue takes, and the type
  // words keep the numbers from being read as plain int32. The monitor's name must match mutter's
  // exactly for the grant to apply.
  const std::string value = std::string("<('GNOME', uint32 1, <(int64 0, int64 0, [(uint32 0, uint32 1, <'") +
                            kVirtualMonitor + "'>)])>)>";
  if (call({"org.freedesktop.impl.portal.PermissionStore.SetValue", "screencast", "true", id, value}).empty()) {
    return false;
  }
  // Written only after both calls went through. The id in the file is the key of the stored entry,
  // which is what ties the two together.
  fs::create_directories(tokenFile().parent_path());
  writeFile(tokenFile(), id + "\n");
  ::chmod(tokenFile().c_str(), 0600);
  return true;
}

WaylandTestWindow::WaylandTestWindow(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(NRV_TEST_BIN_DIR) + "/wayland_test_window");
  child_ = std::make_unique<RecorderChild>(args);
  shown = child_->line(20) == "shown";
}

WaylandTestWindow::~WaylandTestWindow() {
  // Runs before child_ is destroyed, so the program has been asked to end by then.
  if (child_) ::kill(child_->pid(), SIGTERM);
}

}  // namespace nrv::test
