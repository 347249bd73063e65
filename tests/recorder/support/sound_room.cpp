#include "tests/recorder/support/sound_room.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace nrv::test {

SoundRoom::SoundRoom(const SoundServer& server, Settings settings) : address_(server.address()) {
  if (address_.empty()) return;
  char folder[] = "/tmp/nrv-room-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return;
  folder_ = folder;
  if (load("module-null-sink", "sink_name=room") < 0 ||
      (settings.frequency > 0 && load("module-sine", "sink=room frequency=" + std::to_string(settings.frequency)) < 0)) {
    return;
  }
  microphoneModule_ = load("module-remap-source", "master=room.monitor source_name=room-mic");
  if (microphoneModule_ < 0) return;
  if (settings.echo == Echo::fromSpeakers &&
      load("module-loopback", "source=speakers.monitor sink=room latency_msec=30 adjust_time=0") < 0) {
    return;
  }
  ready_ = keepBusy("room.monitor") && keepBusy("speakers.monitor");
}

SoundRoom::~SoundRoom() {
  for (pid_t pid : keepers_) stopChild(pid);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

int SoundRoom::load(const std::string& module, const std::string& arguments) const {
  const std::string command =
      "PULSE_SERVER='" + address_ + "' /usr/bin/pactl load-module " + module + " " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  int index = -1;
  if (std::fscanf(pipe, "%d", &index) != 1) index = -1;
  ::pclose(pipe);
  return index;
}

int SoundRoom::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runQuiet(argv, {{"PULSE_SERVER", address_}});
}

bool SoundRoom::keepBusy(const std::string& source) {
  const std::filesystem::path file = folder_ / (source + ".raw");
  const pid_t pid = spawnQuiet({"/bin/sh", "-c",
                                "exec /usr/bin/parec --latency-msec=10 --format=s16le --rate=8000 --channels=1 -d '" +
                                    source + "' > '" + file.string() + "'"},
                               {{"PULSE_SERVER", address_}});
  if (pid < 0) return false;
  keepers_.push_back(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  std::error_code error;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::file_size(file, error) > 0 && !error) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace nrv::test
