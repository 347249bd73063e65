// A serial work queue: one thread of its own runs the posted tasks one at a
// time, in the order posted. Destroying the queue runs what is still posted
// and then joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nrv::recorder {

class SerialQueue {
 public:
  // `label` names the thread (at most 15 characters are kept).
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Never waits for the task.
  void post(std::function<void()> task);

  // Runs `task` on the queue after everything posted before it and waits for
  // it; what it throws is thrown here. Never from a task of this queue.
  void sync(const std::function<void()>& task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace nrv::recorder
