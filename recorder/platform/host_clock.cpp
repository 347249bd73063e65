#include "recorder/platform/host_clock.h"

#include <time.h>

namespace nrv::recorder {

double hostSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace nrv::recorder
