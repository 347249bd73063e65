// A gate a test thread holds another thread at, to stop it in the middle of
// a call and look at what has happened so far.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nrv::test {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int waiting = 0;

  // Waits here while the gate is closed.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return !closed; });
    --waiting;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = false;
    changed.notify_all();
  }
  // Waits until a thread stands at the gate; false after five seconds
  // without one.
  bool occupied() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return waiting > 0; });
  }
};

}  // namespace nrv::test
