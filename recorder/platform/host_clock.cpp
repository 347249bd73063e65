#include "recorder/platform/host_clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

namespace nrv::recorder {
namespace {

// hostSeconds() = base + (monotonic − origin) × speed. Set before any
// reader runs; atomics only so that a late reader sees whole values.
std::atomic<double> speed{1};
std::atomic<double> origin{0};
std::atomic<double> base{0};

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

double hostSeconds() {
  const double now = monotonicSeconds();
  return base.load(std::memory_order_relaxed) +
         (now - origin.load(std::memory_order_relaxed)) * speed.load(std::memory_order_relaxed);
}

void setHostClockSpeed(double newSpeed) {
  if (!std::isfinite(newSpeed) || newSpeed <= 0)
    throw std::invalid_argument("the clock speed must be a positive number");
  // The clock goes on from where it is, only faster or slower.
  const double now = monotonicSeconds();
  base.store(base.load(std::memory_order_relaxed) +
                 (now - origin.load(std::memory_order_relaxed)) * speed.load(std::memory_order_relaxed),
             std::memory_order_relaxed);
  origin.store(now, std::memory_order_relaxed);
  speed.store(newSpeed, std::memory_order_relaxed);
}

double hostClockSpeed() { return speed.load(std::memory_order_relaxed); }

}  // namespace nrv::recorder
