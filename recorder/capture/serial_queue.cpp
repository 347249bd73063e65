/*
 * Runs posted tasks on one thread, with mutex_ guarding the task list and the closing flag. sync
 * is built on post: it wraps the task, then blocks until the wrapper reports back.
 */
#include "recorder/capture/serial_queue.h"

#include <pthread.h>

namespace nrv::recorder {

SerialQueue::SerialQueue(std::string label) {
  thread_ = std::thread([this, label = std::move(label)] {
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    run();
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  std::exception_ptr error;
  post([&] {
    try {
      task();
    } catch (...) {
      // Carried over to the waiting caller; leaving the thread's function, it would end the
      // process.
      error = std::current_exception();
    }
    std::lock_guard lock(doneLock);
    done = true;
    // Notified under the lock, so the caller cannot return and destroy doneSignal during the call.
    doneSignal.notify_one();
  });
  std::unique_lock lock(doneLock);
  doneSignal.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run without the lock, so a task may post further tasks.
    task();
  }
}

}  // namespace nrv::recorder
