/*
 * Passes calls on to another AssetWriter through a first-in, first-out queue of steps that one
 * thread, in run(), plays into it. Samples, the end of the session, the end of a track and the
 * finish share that queue, so the inner writer meets them in call order. Callers never ask the
 * inner writer for its state after the start: they read status_ and error_, copies refreshed under
 * mutex_ after each step.
 */
#include "recorder/platform/ffmpeg/threaded_writer.h"

#include <pthread.h>

namespace nrv::recorder {

namespace {

size_t indexOf(MediaKind kind) { return kind == MediaKind::video ? 0 : 1; }

}  // namespace

// Linux refuses a thread name longer than 15 bytes plus the terminator.
ThreadedWriter::ThreadedWriter(std::unique_ptr<AssetWriter> inner, std::string threadName)
    : threadName_(threadName.substr(0, 15)), inner_(std::move(inner)) {}

ThreadedWriter::~ThreadedWriter() { stopThread(); }

// Before startWriting only one thread uses the writer: calls go straight through.
bool ThreadedWriter::addVideoInput(const VideoSettings& settings) { return inner_->addVideoInput(settings); }
bool ThreadedWriter::addAudioInput(const AudioSettings& settings) { return inner_->addAudioInput(settings); }
// Also fine just after startWriting, as the thread leaves the inner writer alone until a step is
// queued; call it before the first append.
void ThreadedWriter::startSession(MediaTime at) { inner_->startSession(at); }

bool ThreadedWriter::startWriting() {
  const bool started = inner_->startWriting();
  std::lock_guard lock(mutex_);
  status_ = inner_->status();
  error_ = inner_->error();
  if (started) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), threadName_.c_str());
      run();
    });
  }
  return started;
}

WriterStatus ThreadedWriter::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::exception_ptr ThreadedWriter::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool ThreadedWriter::readyForMoreMediaData(MediaKind kind) const {
  std::lock_guard lock(mutex_);
  const size_t i = indexOf(kind);
  // queued_ still counts the sample being encoded: at 6 video samples, one may be in the encoder
  // and five waiting.
  return status_ == WriterStatus::writing && !finished_[i] &&
         queued_[i] < (kind == MediaKind::video ? kVideoQueue : kAudioQueue);
}

bool ThreadedWriter::append(MediaKind kind, const Sample& sample) {
  {
    std::lock_guard lock(mutex_);
    if (status_ != WriterStatus::writing || finished_[indexOf(kind)]) return false;
  }
  push(Step{Step::Kind::append, kind, sample, {}});
  // True means queued, not encoded; the limit is not checked here, so ask readyForMoreMediaData
  // first.
  return true;
}

void ThreadedWriter::endSession(MediaTime at) { push(Step{Step::Kind::endSession, MediaKind::video, {}, at}); }

void ThreadedWriter::markAsFinished(MediaKind kind) {
  {
    std::lock_guard lock(mutex_);
    // Set at once, so later appends are refused while earlier samples still wait their turn.
    finished_[indexOf(kind)] = true;
  }
  push(Step{Step::Kind::markAsFinished, kind, {}, {}});
}

void ThreadedWriter::finishWriting() {
  {
    std::lock_guard lock(mutex_);
    // Without a thread nobody would set finishDone_, and the wait below would not end.
    if (!thread_.joinable()) return;
  }
  push(Step{Step::Kind::finish, MediaKind::video, {}, {}});
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return finishDone_; });
}

void ThreadedWriter::cancelWriting() {
  {
    std::lock_guard lock(mutex_);
    steps_.clear();
    queued_[0] = queued_[1] = 0;
  }
  // Joining first lets a step in progress end, so two threads never use the inner writer together.
  stopThread();
  inner_->cancelWriting();
  std::lock_guard lock(mutex_);
  status_ = inner_->status();
}

void ThreadedWriter::push(Step step) {
  {
    std::lock_guard lock(mutex_);
    if (step.kind == Step::Kind::append) ++queued_[indexOf(step.media)];
    steps_.push_back(std::move(step));
  }
  wake_.notify_one();
}

void ThreadedWriter::stopThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ThreadedWriter::run() {
  for (;;) {
    Step step;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !steps_.empty(); });
      // Stopping wins over waiting steps, which are dropped; only finishWriting drains the queue.
      if (stopping_) return;
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    // Runs unlocked, so append() and status() don't wait for the encoder.
    switch (step.kind) {
      case Step::Kind::append:
        // A writer that failed takes nothing more; its error stays.
        if (inner_->status() == WriterStatus::writing) inner_->append(step.media, step.sample);
        break;
      case Step::Kind::endSession:
        inner_->endSession(step.at);
        break;
      case Step::Kind::markAsFinished:
        inner_->markAsFinished(step.media);
        break;
      case Step::Kind::finish:
        inner_->finishWriting();
        break;
    }
    std::lock_guard lock(mutex_);
    if (step.kind == Step::Kind::append) --queued_[indexOf(step.media)];
    status_ = inner_->status();
    error_ = inner_->error();
    // The final status is stored under this same lock, so finishWriting's caller wakes to it.
    if (step.kind == Step::Kind::finish) {
      finishDone_ = true;
      done_.notify_all();
      return;
    }
  }
}

}  // namespace nrv::recorder
