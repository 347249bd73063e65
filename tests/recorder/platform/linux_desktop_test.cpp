// The real recorder's discovery and permission commands on private X, window
// manager and sound servers, and with none of them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/recorder/support/decoded_png.h"
#include "tests/recorder/support/recorder_child.h"
#include "tests/recorder/support/test_servers.h"
#include "tests/test_support.h"

namespace nrv::test {
namespace {

using json = nlohmann::json;

// Runs the recorder as a child process and compares its JSON answers with servers and windows that
// each test sets up itself. The tests share one pattern: start the private servers, point the
// environment at them with useServers, and only then start a RecorderSession, because a child
// takes its environment at the start. Where a window manager is running, sourcesWhen repeats the
// question until the windows have settled. The cases run from a full desktop down to servers that
// refuse, stay silent or are absent, and so tell "granted", "denied" and "unknown" apart.
const std::vector<std::string> kPermissionNames = {"screen",          "systemAudio",  "camera", "microphone",
                                                   "inputMonitoring", "accessibility"};

// Gives JSON null when no entry has the id. Callers may still index that result: the missing
// fields become null too, and null compares as less than any number, so a condition such as y >
// 150 is simply false for a window not yet listed.
json entryWithId(const json& list, uint32_t id) {
  for (const json& entry : list) {
    if (entry["id"] == id) return entry;
  }
  return nullptr;
}

// "sources" again until `ready` holds for it: the window manager places new
// windows on its own time.
json sourcesWhen(RecorderSession& recorder, bool thumbnails, const std::function<bool(const json&)>& ready) {
  // Asks up to 100 times with 50 ms between, so about five seconds plus the time of the calls. If
  // the condition never holds, the last answer is returned all the same, and the caller's own
  // checks then fail on what was really listed.
  json result;
  for (int attempt = 0; attempt < 100; ++attempt) {
    result = recorder.call({{"cmd", "sources"}, {"thumbnails", thumbnails}})["result"];
    if (ready(result)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return result;
}

// As a set, the keys compare without regard to order, and both a missing and an extra key make the
// comparison fail.
std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// The colour at the centre of a PNG thumbnail, as 0xRRGGBB.
unsigned centreColour(const json& entry, int expectedWidth, int expectedHeight) {
  EXPECT_TRUE(entry.contains("thumbnail")) << entry.dump();
  if (!entry.contains("thumbnail")) return 0;
  const std::optional<DecodedPNG> picture = decodePNG(entry["thumbnail"].get<std::string>());
  EXPECT_TRUE(picture);
  if (!picture) return 0;
  EXPECT_EQ(picture->width, expectedWidth);
  EXPECT_EQ(picture->height, expectedHeight);
  // Four bytes a pixel, row by row: for 320 x 200 the centre is pixel 100 * 320 + 160 = 32160, at
  // byte 128640. The bytes lie as blue, green, red, alpha, so 10 20 CC FF comes back as 0xCC2010.
  const uint8_t* p = &picture->bgra[(picture->height / 2 * picture->width + picture->width / 2) * 4];
  EXPECT_EQ(p[3], 255);
  return (p[2] << 16) | (p[1] << 8) | p[0];
}

TEST(LinuxDesktop, SourcesListMonitorsWindowsAndMicrophones) {
  XServer x;
  WindowManager wm(x);
  SoundServer sound;
  if (x.display().empty() || !wm.running() || sound.address().empty()) GTEST_SKIP() << "no test servers";
  useServers(x.display(), sound.address());
  // Two monitors on the one screen, the left one primary.
  ASSERT_EQ(runQuiet({"/usr/bin/xrandr", "--setmonitor", "*left", "960/254x1080/286+0+0", "screen"}), 0);
  // The geometry reads pixels/millimetres for each side, then the offset. The right half starts at
  // x = 960, where the left one ends, and "none" means that it has no output of its own.
  ASSERT_EQ(runQuiet({"/usr/bin/xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"}), 0);

  // The recorder first, so that a window can claim to be its own.
  RecorderSession recorder({NRV_RECORDER_BIN});
  // Each window stands for one case: a plain application, one without a process id or decorations,
  // one only 39 pixels wide, a dock, one that claims the recorder's process id, and one that
  // starts minimised.
  TestWindow editor({"--title", "Notes — draft", "--class", "Editor", "--size", "640x400", "--at", "100,150",
                     "--color", "CC2010"});
  TestWindow console({"--title", "Console", "--class", "Console", "--size", "300x200", "--at", "1200,500",
                      "--color", "20B040", "--no-pid", "--undecorated"});
  TestWindow tiny({"--title", "Tiny", "--size", "39x300", "--at", "50,700"});
  TestWindow dock({"--title", "Panel", "--size", "1920x60", "--at", "0,1020", "--dock"});
  TestWindow own({"--title", "Recorder's own", "--size", "400x400", "--at", "500,500", "--pid",
                  std::to_string(recorder.child().pid())});
  TestWindow minimised({"--title", "Minimised", "--class", "Editor", "--size", "400x300", "--iconic"});
  ASSERT_NE(editor.id, 0u);
  ASSERT_NE(own.id, 0u);
  ASSERT_NE(minimised.id, 0u);
  ASSERT_NE(console.id, 0u);
  ASSERT_NE(tiny.id, 0u);
  ASSERT_NE(dock.id, 0u);

  // The editor asked for y = 150, and its client area moves below that only once the window
  // manager has put a title bar above it. Waiting for the count alone could catch the frame before
  // that move and make the checks further down fail at random.
  const json result = sourcesWhen(recorder, true, [&](const json& r) {
    return r["windows"].size() >= 3 && entryWithId(r["windows"], editor.id)["frame"]["y"] > 150;
  });
  EXPECT_EQ(keysOf(result), (std::set<std::string>{"cameras", "displays", "microphones", "phones", "windows"}));

  ASSERT_EQ(result["displays"].size(), 2u) << result["displays"].dump();
  const json& left = result["displays"][0];
  const json& right = result["displays"][1];
  EXPECT_EQ(left["name"], "Main display");
  EXPECT_EQ(left["frame"], (json{{"x", 0}, {"y", 0}, {"w", 960}, {"h", 1080}}));
  EXPECT_EQ(left["width"], 960);
  EXPECT_EQ(left["height"], 1080);
  EXPECT_EQ(left["scale"], 1);
  EXPECT_EQ(right["name"], "Display " + std::to_string(right["id"].get<uint32_t>()));
  EXPECT_EQ(right["frame"], (json{{"x", 960}, {"y", 0}, {"w", 960}, {"h", 1080}}));
  EXPECT_NE(left["id"], right["id"]);

  // The small window, the dock and the recorder's own window are left out;
  // the minimised one of an ordinary application is listed as off screen,
  // without a picture.
  std::set<uint32_t> listed;
  // Comparing whole sets checks both sides at once: the three expected windows are there, and none
  // of the other three has slipped in. The order of the list is left open.
  for (const json& window : result["windows"]) listed.insert(window["id"].get<uint32_t>());
  EXPECT_EQ(listed, (std::set<uint32_t>{editor.id, console.id, minimised.id}));
  const json m = entryWithId(result["windows"], minimised.id);
  EXPECT_EQ(m["onScreen"], false);
  EXPECT_EQ(m["title"], "Minimised");
  EXPECT_FALSE(m.contains("thumbnail"));

  const json e = entryWithId(result["windows"], editor.id);
  EXPECT_EQ(e["title"], "Notes — draft");
  EXPECT_EQ(e["app"], "x11_test_window");
  EXPECT_EQ(e["bundleId"], "Editor");
  // This window sets _NET_WM_PID to its own process id, so the property and the real owner agree
  // here.
  EXPECT_EQ(e["pid"], editor.pid());
  EXPECT_EQ(e["onScreen"], true);
  // The client area without the title bar and borders the window manager
  // put around it at the asked place.
  EXPECT_EQ(e["frame"]["w"], 640);
  EXPECT_EQ(e["frame"]["h"], 400);
  // The position is checked as a range because the widths of the border and the title bar are the
  // window manager's choice: under 10 pixels at the left and under 50 at the top.
  EXPECT_GE(e["frame"]["x"], 100);
  EXPECT_LT(e["frame"]["x"], 110);
  EXPECT_GT(e["frame"]["y"], 150);
  EXPECT_LT(e["frame"]["y"], 200);
  // 640 x 400 gives 320 x 200.
  EXPECT_EQ(centreColour(e, 320, 200), 0xCC2010u);

  // No _NET_WM_PID: the owner comes from the X server.
  const json c = entryWithId(result["windows"], console.id);
  EXPECT_EQ(c["title"], "Console");
  EXPECT_EQ(c["bundleId"], "Console");
  EXPECT_EQ(c["pid"], console.pid());
  EXPECT_EQ(c["app"], "x11_test_window");
  EXPECT_EQ(c["frame"]["w"], 300);
  EXPECT_EQ(c["frame"]["h"], 200);
  // At 300 x 200 the thumbnail keeps the window's own size; a small window is not scaled up to the
  // 320 pixels of the editor's picture.
  EXPECT_EQ(centreColour(c, 300, 200), 0x20B040u);

  // The whole list is compared, so a second microphone, another id or a lost default flag would
  // fail here.
  EXPECT_EQ(result["microphones"],
            json::parse(R"([{"id":"microphone","isDefault":true,"name":"Sine source at 440 Hz"}])"));
  EXPECT_EQ(result["phones"], json::array());
  // The test sets up no cameras of its own, so only the type of the answer can be relied on.
  EXPECT_TRUE(result["cameras"].is_array());

  // Without thumbnails asked for, none is made.
  const json plain = recorder.call({{"cmd", "sources"}})["result"]["windows"];
  for (const json& window : plain) {
    EXPECT_FALSE(window.contains("thumbnail"));
  }
}

// With nothing to decorate or move the window, its frame must be exactly what was asked for. One
// question is enough for the same reason: the id is printed only once the window is on screen, and
// no window manager changes it afterwards.
TEST(LinuxDesktop, WithoutAWindowManagerTheServersTopLevelWindowsAreListed) {
  XServer x;
  if (x.display().empty()) GTEST_SKIP() << "no X server";
  useServers(x.display(), "");
  TestWindow window({"--title", "Alone", "--class", "Alone", "--size", "200x100", "--at", "30,40", "--no-pid"});
  ASSERT_NE(window.id, 0u);
  RecorderSession recorder({NRV_RECORDER_BIN});
  const json windows = recorder.call({{"cmd", "sources"}})["result"]["windows"];
  ASSERT_EQ(windows.size(), 1u) << windows.dump();
  EXPECT_EQ(windows[0]["id"], window.id);
  EXPECT_EQ(windows[0]["pid"], window.pid());
  EXPECT_EQ(windows[0]["frame"], (json{{"x", 30}, {"y", 40}, {"w", 200}, {"h", 100}}));
  EXPECT_EQ(windows[0]["title"], "Alone");
}

TEST(LinuxDesktop, PermissionsRequestsSettingsAndTheSettingsWindow) {
  XServer x;
  WindowManager wm(x);
  SoundServer sound;
  if (x.display().empty() || !wm.running() || sound.address().empty()) GTEST_SKIP() << "no test servers";
  useServers(x.display(), sound.address());
  // xdg-open is ours: it notes what it was asked to open.
  TempDir bin;
  const std::string script = (bin / "xdg-open").string();
  const std::string opened = (bin / "opened").string();
  writeFile(script, "#!/bin/sh\necho \"$@\" >> " + opened + "\nexit 0\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // The folder replaces the whole search path, so no real xdg-open can be found and opened on the
  // machine. This has to come before the recorder starts. The script still works, as it names its
  // shell by full path and echo is built into the shell.
  setenv("PATH", bin.path().c_str(), 1);

  RecorderSession recorder({NRV_RECORDER_BIN});
  const json words = recorder.call({{"cmd", "permissions"}})["result"];
  EXPECT_EQ(keysOf(words), std::set<std::string>(kPermissionNames.begin(), kPermissionNames.end()));
  EXPECT_EQ(words["screen"], "granted");
  EXPECT_EQ(words["systemAudio"], "granted");
  EXPECT_EQ(words["microphone"], "granted");
  EXPECT_EQ(words["inputMonitoring"], "granted");  // Xvfb has RECORD
  EXPECT_EQ(words["accessibility"], "granted");    // and XTEST
  // Camera access depends on the machine that runs the test, so either word will do; the loop
  // below then holds the recorder to the word it gave.
  EXPECT_TRUE(words["camera"] == "granted" || words["camera"] == "denied");

  // A request must answer with the same status that "permissions" reported. The openSettings calls
  // leave one line each in the notes file, in the order of kPermissionNames.
  for (const std::string& name : kPermissionNames) {
    EXPECT_EQ(recorder.call({{"cmd", "request"}, {"permission", name}})["result"],
              (json{{"permission", name}, {"status", words[name]}}));
    EXPECT_EQ(recorder.call({{"cmd", "openSettings"}, {"permission", name}})["result"], (json{{"opened", true}}));
  }
  // Names are matched by case, so "Camera" is as unknown as no name at all, and both commands give
  // the same error.
  const json unknown = {{"code", "invalid-command"}, {"message", "Unknown permission."}};
  for (const char* command : {"request", "openSettings"}) {
    EXPECT_EQ(recorder.call({{"cmd", command}, {"permission", "Camera"}})["error"], unknown);
    EXPECT_EQ(recorder.call({{"cmd", command}})["error"], unknown);
  }
  // Six lines for six names: screen and systemAudio share the screen capture page, which is why it
  // comes twice. The file is read after the unknown names were tried, so it also shows that those
  // opened nothing.
  EXPECT_EQ(readFile(opened),
            "settings://privacy?Privacy_ScreenCapture\nsettings://privacy?Privacy_ScreenCapture\n"
            "settings://privacy?Privacy_Camera\nsettings://privacy?Privacy_Microphone\n"
            "settings://privacy?Privacy_ListenEvent\nsettings://privacy?Privacy_Accessibility\n");
  // A failing xdg-open, and none at all.
  writeFile(script, "#!/bin/sh\nexit 3\n");
  // The script runs but ends with status 3, so "opened" has to follow the exit status and not
  // merely the start of the program.
  EXPECT_EQ(recorder.call({{"cmd", "openSettings"}, {"permission", "camera"}})["result"], (json{{"opened", false}}));
  ASSERT_EQ(unlink(script.c_str()), 0);
  EXPECT_EQ(recorder.call({{"cmd", "openSettings"}, {"permission", "camera"}})["result"], (json{{"opened", false}}));

  // Settings windows are known by their class; the largest one wins.
  EXPECT_EQ(recorder.call({{"cmd", "settingsWindow"}})["result"], nullptr);
  // The editor window is larger than both settings windows, so choosing by size without looking at
  // the class would pick the wrong one. Of the two that qualify, 800 x 600 beats 500 x 400.
  TestWindow other({"--class", "Editor", "--size", "1000x800", "--at", "0,0"});
  TestWindow small({"--class", "Gnome-control-center", "--size", "500x400", "--at", "50,50"});
  TestWindow large({"--class", "Xfce4-settings-manager", "--size", "800x600", "--at", "600,300"});
  // The large window asked for y = 300, so a greater y shows that its title bar is in place. Only
  // then can the frame from "sources" be compared with the one from "settingsWindow", which is
  // asked for later.
  const json result = sourcesWhen(recorder, false, [&](const json& r) {
    return entryWithId(r["windows"], large.id)["frame"]["y"] > 300;
  });
  const json frame = entryWithId(result["windows"], large.id)["frame"];
  ASSERT_EQ(frame["w"], 800);
  EXPECT_EQ(recorder.call({{"cmd", "settingsWindow"}})["result"], frame);
}

// A server that is there but turns the client away must give "denied", while the tests below
// expect "unknown" from servers that are silent or absent. The list of microphones is empty and
// not an error.
TEST(LinuxDesktop, ASoundServerThatRefusesUsDeniesTheMicrophone) {
  SoundServer sound(SoundServer::Listeners::alsoRefusing);
  if (sound.refusingAddress().empty()) GTEST_SKIP() << "no sound server";
  useServers("", sound.refusingAddress());
  TempDir home;
  setenv("PULSE_COOKIE", (home / "no-cookie").c_str(), 1);
  RecorderSession recorder({NRV_RECORDER_BIN});
  EXPECT_EQ(recorder.call({{"cmd", "permissions"}})["result"]["microphone"], "denied");
  EXPECT_EQ(recorder.call({{"cmd", "request"}, {"permission", "microphone"}})["result"]["status"], "denied");
  EXPECT_EQ(recorder.call({{"cmd", "sources"}})["result"]["microphones"], json::array());
}

// A socket that takes connections and never says a word: a hung server.
class SilentServer {
 public:
  // The listen queue is enough for clients to connect, since the kernel completes the connection
  // without an accept; after that they wait for an answer that never comes. Any failure leaves fd_
  // at -1, which listening reports.
  SilentServer() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  TempDir folder;
  // Built from folder, so it must stay declared after it: members are initialised in the order of
  // their declaration, and both are ready before the constructor's body runs.
  const std::string path = (folder / "socket").string();

 private:
  int fd_ = -1;
};

TEST(LinuxDesktop, ServersThatNeverAnswerAreNoServers) {
  SilentServer silent;
  ASSERT_TRUE(silent.listening());
  // xcb takes a socket's path as the display's host.
  useServers(silent.path + ":0", "unix:" + silent.path);
  RecorderSession recorder({NRV_RECORDER_BIN});
  // That an answer arrives at all is part of the test: the recorder has to stop waiting for the
  // silent servers by itself. It then reports "unknown", because nobody has refused it anything.
  const json words = recorder.call({{"cmd", "permissions"}})["result"];
  for (const char* name : {"screen", "microphone", "inputMonitoring", "accessibility"}) {
    EXPECT_EQ(words[name], "unknown") << name;
  }
  const json result = recorder.call({{"cmd", "sources"}})["result"];
  for (const char* key : {"displays", "windows", "microphones"}) {
    EXPECT_EQ(result[key], json::array()) << key;
  }
}

TEST(LinuxDesktop, WithoutServersEverythingAnswersAtOnce) {
  useServers("", "");
  RecorderSession recorder({NRV_RECORDER_BIN});
  const json words = recorder.call({{"cmd", "permissions"}})["result"];
  for (const char* name : {"screen", "systemAudio", "microphone", "inputMonitoring", "accessibility"}) {
    EXPECT_EQ(words[name], "unknown") << name;
  }
  EXPECT_EQ(recorder.call({{"cmd", "request"}, {"permission", "microphone"}})["result"]["status"], "unknown");
  const json result = recorder.call({{"cmd", "sources"}, {"thumbnails", true}})["result"];
  for (const char* key : {"displays", "windows", "microphones", "phones"}) {
    EXPECT_EQ(result[key], json::array()) << key;
  }
  EXPECT_EQ(recorder.call({{"cmd", "settingsWindow"}})["result"], nullptr);
  EXPECT_EQ(recorder.call({{"cmd", "holdPhones"}})["result"], (json{{"phones", 0}}));

  // Under Wayland the keyboard cannot be listened to.
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  // A second recorder is needed because the first one keeps the environment it was started with.
  // The answer changes from "unknown" to "denied".
  RecorderSession wayland({NRV_RECORDER_BIN});
  EXPECT_EQ(wayland.call({{"cmd", "permissions"}})["result"]["inputMonitoring"], "denied");
}

}  // namespace
}  // namespace nrv::test
