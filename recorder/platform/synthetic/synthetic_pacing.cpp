#include "recorder/platform/synthetic/synthetic_pacing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include "recorder/platform/host_clock.h"

namespace nrv::recorder {

void PacedThread::start(double origin, double interval, Late late, Tick tick) {
  stop();
  control_ = std::make_shared<Control>();
  thread_ = std::thread([control = control_, origin, interval, late, tick = std::move(tick)] {
    for (int64_t index = 0;; ++index) {
      {
        std::unique_lock lock(control->mutex);
        while (!control->stopping) {
          const double wait = origin + static_cast<double>(index) * interval - hostSeconds();
          if (wait <= 0) break;
          // Never more than a second at a time, so a clock sped up meanwhile
          // is noticed.
          const double wall = std::min(wait / hostClockSpeed(), 1.0);
          control->wake.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::duration<double>(wall)));
        }
        if (control->stopping) return;
      }
      if (late == Late::skip) {
        const auto due = static_cast<int64_t>(std::floor((hostSeconds() - origin) / interval));
        index = std::max(index, due);
      }
      if (!tick(index, origin + static_cast<double>(index) * interval)) return;
    }
  });
}

void PacedThread::stop() {
  {
    std::lock_guard lock(control_->mutex);
    control_->stopping = true;
  }
  control_->wake.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Stopped from its own tick: the thread ends after it on its own, and
    // touches nothing of ours meanwhile.
    thread_.detach();
  } else {
    thread_.join();
  }
}

MediaTime videoTime(double host) { return MediaTime::fromNanoseconds(std::llround(host * 1e9)); }

MediaTime audioTime(double host, int rate) { return MediaTime::fromSeconds(host, rate); }

std::vector<uint8_t> sineBlock(double hz, double dbfs, int rate, int channels, int64_t first, int frames) {
  const double amplitude = std::pow(10.0, dbfs / 20);
  std::vector<float> samples(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    // The phase from the frame number modulo the period keeps its precision
    // over hours of sound.
    const int64_t n = first + i;
    const double phase = 2 * std::numbers::pi * std::fmod(hz * static_cast<double>(n), rate) / rate;
    const auto value = static_cast<float>(amplitude * std::sin(phase));
    for (int c = 0; c < channels; ++c) samples[static_cast<size_t>(i) * channels + c] = value;
  }
  std::vector<uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

}  // namespace nrv::recorder
