// A room on a private sound server (SoundServer, either kind): a microphone
// that hears the room and speakers that play into it, made of the server's
// own null sinks and remapped sources, and of player streams.
//
// - "room", a null sink, with a player stream playing into it (a sine, or a
//   click track whose clicks show gaps and shifts of the timeline): what
//   the microphone hears from its speaker;
// - "room-mic", a source made of the room's monitor: the microphone. It
//   delivers every 10 ms as a real microphone does;
// - with Echo::fromSpeakers, a loopback from the monitor of "speakers" into
//   the room at a fixed 30 ms: what the speakers play, the microphone hears
//   back.
//
// Players are pacat streams at 10 ms fed with a looped signal, each in a
// process group of its own, stopped by its id. A null sink renders in blocks
// of its requested latency, two seconds on pulseaudio when nobody asks for
// less, and takes up to one block to notice a stream that asks for 10 ms.
// So on pulseaudio the room keeps a recording of each monitor running at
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
  enum class Signal {
    sine,    // at `frequency`, amplitude 0.5
    clicks,  // a click of 1 ms (48 samples at 0.8) every 100 ms over a 440 Hz tone at 0.01
  };
  static constexpr double kClickPeriod = 0.1;
  static constexpr int kClickSamples = 48;
  struct Settings {
    int frequency = 440;  // 0: the room is silent but for the speakers
    Echo echo = Echo::none;
    Signal signal = Signal::sine;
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

  // Starts a player of `signal` (a sine at `frequency`) into `sink`; its
  // process id, or -1. It plays until silence() or the room's end.
  pid_t play(const std::string& sink, Signal signal, int frequency = 440);
  void silence(pid_t player);
  // Records `source` into `file` (raw 48 kHz mono float) until stopped with
  // stopChild(); its process id, or -1.
  pid_t record(const std::string& source, const std::filesystem::path& file) const;
  // The room's own player plays `signal` from now on; false when it cannot.
  bool playInRoom(Signal signal, int frequency = 440);

 private:
  // A 10 ms recording of `source` into a file of the room's folder.
  bool keepBusy(const std::string& source);

  std::string address_;
  SoundServer::Kind kind_;
  std::filesystem::path folder_;
  std::vector<pid_t> keepers_;
  std::vector<pid_t> players_;
  pid_t roomPlayer_ = -1;
  int microphoneModule_ = -1;
  bool ready_ = false;
};

}  // namespace nrv::test
