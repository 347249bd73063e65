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
  std::lock_guard guard(threadMutex_);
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
          control->wake.wait_for(
              lock, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wall)));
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
  std::thread thread;
  {
    std::lock_guard guard(threadMutex_);
    {
      std::lock_guard lock(control_->mutex);
      control_->stopping = true;
    }
    control_->wake.notify_all();
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // Stopped from its own tick: the thread ends after it on its own, and
    // touches nothing of ours meanwhile.
    thread.detach();
  } else {
    thread.join();
  }
}

bool DeliveryGate::pass(bool ends, const std::function<void()>& deliver, const std::function<void()>& report) {
  const std::shared_ptr<State> state = state_;
  state->inFlight.fetch_add(1);
  struct Leave {
    State& state;
    ~Leave() { state.inFlight.fetch_sub(1); }
  } leave{*state};
  // `ended` is read after `inFlight` is raised and written before `inFlight`
  // is read (all sequentially consistent), so either this output sees the
  // end or the one that ends sees this delivery and waits for it.
  if (state->ended.load()) return false;
  if (!ends) {
    deliver();
    return true;
  }
  if (state->ended.exchange(true)) return false;
  while (state->inFlight.load() > 1 && !state->closed.load()) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (!state->closed.load()) report();
  return false;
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
