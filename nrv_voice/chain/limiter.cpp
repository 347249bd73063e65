#include "nrv_voice/chain/limiter.h"

#include <algorithm>
#include <cmath>

namespace nrv::voice::clear_chain {

namespace {

// Released input and dropped queue entries are removed only in batches this
// large, so the buffers stay bounded without moving data for every piece.
constexpr size_t kInputCompaction = 65536;
constexpr size_t kQueueCompaction = 4096;

inline double needOf(float x, float ceiling) {
  float magnitude = std::fabs(x);
  return magnitude > ceiling ? static_cast<double>(ceiling / magnitude) : 1.0;
}

inline double nextGain(double gain, double average, double releaseStep) {
  return average < gain ? average : gain + (average - gain) * releaseStep;
}

}  // namespace

StreamingLimiter::StreamingLimiter(int64_t length) : length_(length) {}

std::vector<float> StreamingLimiter::push(std::span<const float> samples) {
  if (head_ > kInputCompaction) {
    x_.erase(x_.begin(), x_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  x_.insert(x_.end(), samples.begin(), samples.end());
  return release(false);
}

std::vector<float> StreamingLimiter::finish() { return release(true); }

std::vector<float> StreamingLimiter::release(bool finishing) {
  const int64_t end = start_ + static_cast<int64_t>(x_.size() - head_);
  const int64_t limit = std::min(length_, end);
  std::vector<float> out;
  if (emitted_ < limit) out.reserve(static_cast<size_t>(limit - emitted_));
  auto sample = [&](int64_t position) { return x_[head_ + static_cast<size_t>(position - start_)]; };

  int64_t i = emitted_;
  while (i < limit) {
    if (!finishing && i + kSpan + 1 > end) break;
    if (const int64_t quietEnd = releaseQuiet(i, limit, end, finishing, out); quietEnd > i) {
      i = quietEnd;
      continue;
    }
    const int64_t last = std::min(i + kSpan + 1, end);
    for (int64_t j = pushed_; j < last; ++j) {
      double n = needOf(sample(j), kCeiling);
      while (queue_.size() > queueHead_ && queue_.back().need >= n) queue_.pop_back();
      queue_.push_back({j, n});
      pushed_ = j + 1;
    }
    while (queue_[queueHead_].index < i) ++queueHead_;
    if (queueHead_ > kQueueCompaction) {
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queueHead_));
      queueHead_ = 0;
    }
    const double minimum = queue_[queueHead_].need;

    const int r = static_cast<int>(i % (kAttack + 1));
    if (windowCount_ == kAttack + 1) {
      if (window_[r] < 1.0) --belowOne_;
      windowSum_ -= window_[r];
    } else {
      windowCount_ += 1;
    }
    window_[r] = minimum;
    if (minimum < 1.0) ++belowOne_;
    windowSum_ = minimum + windowSum_;
    const double average = windowSum_ / windowCount_;

    gain_ = nextGain(gain_, average, kReleaseStep);
    out.push_back(static_cast<float>(gain_ * sample(i)));
    emitted_ = i + 1;
    i += 1;
  }
  if (start_ < i) {
    head_ += static_cast<size_t>(i - start_);
    start_ = i;
  }
  return out;
}

int64_t StreamingLimiter::releaseQuiet(int64_t i, int64_t limit, int64_t end, bool finishing,
                                       std::vector<float>& out) {
  if (windowCount_ != kAttack + 1 || belowOne_ != 0 || queue_.size() == queueHead_) return i;
  while (queueHead_ + 1 < queue_.size() && queue_[queueHead_].index < i) ++queueHead_;
  // Needs rise from front to back: a front of 1 means 1 up to pushed_.
  if (queue_[queueHead_].index < i || queue_[queueHead_].need < 1.0) return i;
  auto sample = [&](int64_t position) { return x_[head_ + static_cast<size_t>(position - start_)]; };
  int64_t loud = pushed_;
  while (loud < end && !(std::fabs(sample(loud)) > kCeiling)) ++loud;
  // Position p is quiet while its look-ahead [p, p + span] (cut at the end
  // when finishing) holds no loud sample.
  int64_t stop = loud == end ? limit : std::min(limit, loud - kSpan);
  if (!finishing) stop = std::min(stop, end - kSpan);
  if (stop <= i) return i;
  for (int64_t p = i; p < stop; ++p) {
    // The window's entry out and the minimum in are both 1.
    windowSum_ -= 1.0;
    windowSum_ = 1.0 + windowSum_;
    const double average = windowSum_ / windowCount_;
    gain_ = nextGain(gain_, average, kReleaseStep);
    out.push_back(static_cast<float>(gain_ * sample(p)));
  }
  // As release would leave the queue: needs of 1 pushed up to the last
  // position's reach, each replacing the last.
  const int64_t reach = std::min(stop + kSpan, end);
  if (reach > pushed_) {
    queue_.resize(queueHead_);
    queue_.push_back({reach - 1, 1.0});
    pushed_ = reach;
  }
  emitted_ = stop;
  return stop;
}

std::vector<float> limit(std::span<const float> samples, float ceiling, double attackMs,
                         double releaseMs) {
  std::vector<float> y(samples.begin(), samples.end());
  const int64_t n = static_cast<int64_t>(y.size());
  if (std::none_of(y.begin(), y.end(), [&](float v) { return std::fabs(v) > ceiling; })) return y;

  int64_t attack = static_cast<int64_t>(attackMs / 1000.0 * 48000.0);
  if (attack < 2) attack = 1;
  const int64_t span = 2 * attack;
  const double releaseStep = 1.0 - std::exp(-1.0 / (releaseMs / 1000.0 * 48000.0));

  // prefix[i + 1] first holds the look-ahead minimum m(i), then the running
  // sums of the minima: one array of n + 1 doubles serves both.
  std::vector<double> prefix(y.size() + 1, 0.0);
  {
    // Sliding minimum from the last sample to the first: positions whose
    // need is not below the new one can never be a minimum again.
    struct Need {
      int64_t index;
      double need;
    };
    std::vector<Need> queue;
    size_t queueHead = 0;
    for (int64_t i = n - 1; i >= 0; --i) {
      double need = needOf(y[i], ceiling);
      while (queue.size() > queueHead && queue.back().need >= need) queue.pop_back();
      queue.push_back({i, need});
      while (queue[queueHead].index > i + span) ++queueHead;
      if (queueHead > kQueueCompaction) {
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queueHead));
        queueHead = 0;
      }
      prefix[i + 1] = queue[queueHead].need;
    }
  }
  for (int64_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + prefix[i + 1];

  double gain = 1.0;
  for (int64_t i = 0; i < n; ++i) {
    int64_t from = std::max<int64_t>(i - attack, 0);
    double average = (prefix[i + 1] - prefix[from]) / static_cast<double>(i - from + 1);
    gain = nextGain(gain, average, releaseStep);
    y[i] = static_cast<float>(gain * y[i]);
  }
  return y;
}

}  // namespace nrv::voice::clear_chain
