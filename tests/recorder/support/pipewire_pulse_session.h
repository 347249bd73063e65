// A private PipeWire sound session for tests: pipewire, wireplumber and
// pipewire-pulse (PipeWire's PulseAudio-compatible server, which libpulse
// talks to as to PulseAudio) under dbus-run-session, with a runtime and home
// folder of their own, so that they neither see nor change the user's
// session. Without sound devices PipeWire drives its graph from its dummy
// driver on the system clock.
//
// The session runs as one process group led by dbus-run-session; it is
// stopped by that process's id (the group is sent SIGTERM, then SIGKILL).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace nrv::test {

class PipeWirePulseSession {
 public:
  // Starts the session in `folder` (which must exist and be private) and
  // waits up to 20 s until pipewire-pulse answers `pactl info`.
  explicit PipeWirePulseSession(const std::filesystem::path& folder);
  ~PipeWirePulseSession();
  PipeWirePulseSession(const PipeWirePulseSession&) = delete;
  PipeWirePulseSession& operator=(const PipeWirePulseSession&) = delete;

  // The value for PULSE_SERVER ("unix:<folder>/pulse/native"), or empty when
  // a program is missing or the session did not answer.
  const std::string& address() const { return address_; }

 private:
  pid_t leader_ = -1;
  std::string address_;
};

}  // namespace nrv::test
