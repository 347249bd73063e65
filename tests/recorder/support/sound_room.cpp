/*
 * Builds a room of virtual sound devices on a running sound server: a null sink that signals are
 * played into, and a source that hears it as a microphone. The constructor loads the modules in
 * the order they depend on each other and returns at the first failure, setting `ready_` only at
 * its end. Sound comes from child processes that loop a one-second file from a temporary folder.
 * Players and keepers are remembered so that the destructor can stop them before it deletes that
 * folder.
 */
#include "tests/recorder/support/sound_room.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "tests/test_support.h"

namespace nrv::test {
namespace {

// One second of `signal`, which loops without a seam: a whole number of
// the sine's cycles, ten click periods.
std::vector<float> loopOf(SoundRoom::Signal signal, int frequency) {
  // 48000 samples are one second at the rate the players use. The sine closes without a seam
  // because `frequency` is a whole number; clicks ignore it.
  std::vector<float> samples(48000, 0.0f);
  if (signal == SoundRoom::Signal::sine) {
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / 48000));
    }
  } else {
    // A faint tone under the clicks: the take's silence between them is
    // never exact zeros, which only a gap in the timeline leaves.
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<float>(0.01 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000));
    }
    const size_t period = static_cast<size_t>(SoundRoom::kClickPeriod * 48000);
    // The clicks overwrite the tone instead of adding to it.
    for (size_t at = 0; at < samples.size(); at += period) {
      std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(at), SoundRoom::kClickSamples, 0.8f);
    }
  }
  return samples;
}

}  // namespace

SoundRoom::SoundRoom(const SoundServer& server, Settings settings)
    : address_(server.address()), kind_(server.kind()) {
  if (address_.empty()) return;
  char folder[] = "/tmp/nrv-room-XXXXXX";
  // mkdtemp() writes the final name into the array. On failure `folder_` stays empty, which makes
  // play() refuse and the destructor delete nothing.
  if (::mkdtemp(folder) == nullptr) return;
  folder_ = folder;
  // The sink has to exist before a player can name it or the microphone can use its monitor. A
  // frequency of 0 leaves the room silent at first, for clicks as well.
  if (load("module-null-sink", "sink_name=room") < 0 ||
      (settings.frequency > 0 && !playInRoom(settings.signal, settings.frequency))) {
    return;
  }
  microphoneModule_ = load("module-remap-source", "master=room.monitor source_name=room-mic");
  if (microphoneModule_ < 0) return;
  // The loopback plays what reaches the speakers into the room, where the microphone picks it up
  // as echo. The "speakers" sink is not loaded here, so the server must already have it.
  if (settings.echo == Echo::fromSpeakers &&
      load("module-loopback", "source=speakers.monitor sink=room latency_msec=30 adjust_time=0") < 0) {
    return;
  }
  // PipeWire runs every node at the smallest latency any stream asks for.
  ready_ = kind_ == SoundServer::Kind::pipewire || (keepBusy("room.monitor") && keepBusy("speakers.monitor"));
}

SoundRoom::~SoundRoom() {
  // A player is a shell pipeline of several processes and is stopped as a group; a keeper's shell
  // has replaced itself by parec, so one process is enough.
  for (pid_t pid : players_) stopGroup(pid);
  for (pid_t pid : keepers_) stopChild(pid);
  if (!folder_.empty()) {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder_, ignored);
  }
}

int SoundRoom::load(const std::string& module, const std::string& arguments) const {
  std::vector<std::string> argv{"/usr/bin/pactl", "load-module", module};
  // Arguments are split at white space, so no single value may contain a space.
  std::istringstream words(arguments);
  for (std::string word; words >> word;) argv.push_back(word);
  const ProcessResult run = runProcess(argv, "", {{"PULSE_SERVER", address_}});
  int index = -1;
  // pactl prints the new module's index. No number means failure and gives -1, while 0 is a valid
  // index, which is why callers test for less than 0.
  if (std::sscanf(run.out.c_str(), "%d", &index) != 1) index = -1;
  return index;
}

int SoundRoom::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runQuiet(argv, {{"PULSE_SERVER", address_}});
}

pid_t SoundRoom::play(const std::string& sink, Signal signal, int frequency) {
  if (folder_.empty()) return -1;
  const std::filesystem::path file =
      folder_ / ((signal == Signal::sine ? "sine-" + std::to_string(frequency) : std::string("clicks")) + ".f32");
  // Signal and frequency name the file, so a second player of the same sound reuses it and does
  // not rewrite it under a player that is reading.
  if (!std::filesystem::exists(file)) {
    const std::vector<float> samples = loopOf(signal, frequency);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // shell opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  // The server asks for the sound as it plays it, so the signal keeps the
  // sink's time; 200 ms in hand, so that a busy machine never starves the
  // player (which would stretch the signal with silence).
  const pid_t pid = spawnQuietGroup({"/bin/sh", "-c",
                                     "while :; do cat '" + file.string() +
                                         "' || exit; done | /usr/bin/pacat --playback --raw -d '" + sink +
                                         "' --format=float32le --rate=48000 --channels=1 --latency-msec=200"},
                                    {{"PULSE_SERVER", address_}});
  if (pid > 0) players_.push_back(pid);
  return pid;
}

void SoundRoom::silence(pid_t player) {
  const auto found = std::find(players_.begin(), players_.end(), player);
  if (found == players_.end()) return;
  // Forgetting the player first keeps the destructor from stopping the same process id again. An
  // id that is not in the list is ignored.
  players_.erase(found);
  stopGroup(player);
}

// The caller has to stop this process, because it is entered in neither list. Through exec the
// returned id is parec's own. Source and path stand in single quotes and must not contain one.
pid_t SoundRoom::record(const std::string& source, const std::filesystem::path& file) const {
  return spawnQuiet({"/bin/sh", "-c",
                     "exec /usr/bin/parec --raw --latency-msec=10 --format=float32le --rate=48000 --channels=1 -d '" +
                         source + "' > '" + file.string() + "'"},
                    {{"PULSE_SERVER", address_}});
}

bool SoundRoom::playInRoom(Signal signal, int frequency) {
  // The old player goes first, so two signals started through here never mix in the room; if the
  // new one fails, the room stays silent.
  if (roomPlayer_ > 0) silence(roomPlayer_);
  roomPlayer_ = play("room", signal, frequency);
  return roomPlayer_ > 0;
}

// Leaves a reader with 10 ms latency running on `source` and waits up to 6 s for its first bytes,
// which show that the source delivers.
bool SoundRoom::keepBusy(const std::string& source) {
  const std::filesystem::path file = folder_ / (source + ".raw");
  const pid_t pid = spawnQuiet({"/bin/sh", "-c",
                                "exec /usr/bin/parec --latency-msec=10 --format=s16le --rate=8000 --channels=1 -d '" +
                                    source + "' > '" + file.string() + "'"},
                               {{"PULSE_SERVER", address_}});
  if (pid < 0) return false;
  // Entered before the wait, so that the destructor stops the reader even when no sound arrives in
  // time.
  keepers_.push_back(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  std::error_code error;
  while (std::chrono::steady_clock::now() < deadline) {
    // file_size() returns a huge value on error, for instance before the shell has created the
    // file, so the size alone would pass.
    if (std::filesystem::file_size(file, error) > 0 && !error) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace nrv::test
