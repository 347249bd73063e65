// A room on a private sound server (SoundServer): a microphone that hears
// the room and speakers that play into it, all made of the server's own
// modules.
//
// - "room", a null sink, with a sine playing into it: what the microphone
//   hears from its speaker;
// - "room-mic", a source made of the room's monitor: the microphone. Unlike
//   the server's sine source, which hands out two seconds at a time, it
//   delivers every 10 ms as a real microphone does;
// - with Echo::fromSpeakers, a loopback from the monitor of "speakers" into
//   the room at a fixed 30 ms: what the speakers play, the microphone hears
//   back.
//
// A null sink renders in blocks of its requested latency, two seconds when
// nobody asks for less, and takes up to one block to notice a stream that
// asks for 10 ms. So the room keeps a recording of each monitor running at
// 10 ms for as long as it exists (stopped by process id), and is ready once
// sound flows.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/recorder/support/test_servers.h"

namespace nrv::test {

class SoundRoom {
 public:
  enum class Echo { none, fromSpeakers };
  struct Settings {
    int frequency = 440;  // 0: the room is silent but for the speakers
    Echo echo = Echo::none;
  };

  SoundRoom(const SoundServer& server, Settings settings);
  explicit SoundRoom(const SoundServer& server) : SoundRoom(server, Settings{}) {}
  ~SoundRoom();
  SoundRoom(const SoundRoom&) = delete;
  SoundRoom& operator=(const SoundRoom&) = delete;

  // Everything loaded and sound flowing through both monitors.
  bool ready() const { return ready_; }
  // The module that makes "room-mic": unloading it takes the microphone away.
  int microphoneModule() const { return microphoneModule_; }

  // Loads a module on the server; its index, or -1.
  int load(const std::string& module, const std::string& arguments) const;
  // pactl on the server with `args`; its exit status.
  int pactl(const std::vector<std::string>& args) const;

 private:
  // A 10 ms recording of `source` into a file of the room's folder.
  bool keepBusy(const std::string& source);

  std::string address_;
  std::filesystem::path folder_;
  std::vector<pid_t> keepers_;
  int microphoneModule_ = -1;
  bool ready_ = false;
};

}  // namespace nrv::test
