// The engine's buffer pool, thread count and float16 conversion.
#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "nrv_voice/compute/internal.h"
#include "nrv_voice/compute/vector_kernels.h"

namespace nrv::voice::compute {

namespace {

// Freed buffers are kept by capacity and reused only at the same capacity:
// the network allocates the same shapes run after run, so exact reuse hits
// almost always and never hands a small array a huge block. The oldest
// buffers go first when the pool outgrows its limit.
class Pool {
 public:
  struct Entry {
    void* pointer;
    size_t capacity;
  };

  static Pool& instance() {
    static Pool* pool = new Pool;  // never destroyed: arrays may outlive static destruction
    return *pool;
  }

  // Large buffers sit on 2 MB pages where the kernel allows it: the
  // network's activations are tens of MB, streamed once per operation, and
  // with 4 KB pages each pass pays one TLB miss (on a virtual machine, often a
  // far costlier fault) per 4 KB.
  static constexpr size_t kHugePage = size_t{2} << 20;

  // Large buffers are mapped and unmapped directly: through malloc, a freed
  // block below its (self-raising) mapping threshold would stay in the heap,
  // resident, after the pool lets it go.
  static void* allocate(size_t capacity) {
    if (capacity < kHugePage) return std::aligned_alloc(64, capacity);
    const size_t length = capacity + kHugePage;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    // Keep the 2 MB-aligned stretch of the mapping; capacity is a multiple of 2 MB.
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(mapped, aligned - start);
    const size_t tail = start + length - (aligned + capacity);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + capacity), tail);
    void* p = reinterpret_cast<void*>(aligned);
    madvise(p, capacity, MADV_HUGEPAGE);
    return p;
  }

  static void release(const std::vector<Entry>& blocks) {
    for (const Entry& e : blocks) {
      if (e.capacity < kHugePage) {
        std::free(e.pointer);
      } else {
        munmap(e.pointer, e.capacity);
      }
    }
  }

  // A new large block of `capacity` bytes made of the pages of cached large
  // blocks, taken in order: the first block cut down when it is large enough,
  // else a new mapping whose head takes the first block's pages and whose
  // next stretches take the others'. What the last block holds beyond the new
  // one is left in `rest` (its pages stay mapped). Null when no memory could
  // be mapped (the blocks are then gone).
  static void* assemble(const std::vector<Entry>& blocks, size_t capacity, Entry& rest) {
    rest = {nullptr, 0};
    char* first = static_cast<char*>(blocks.front().pointer);
    if (blocks.front().capacity >= capacity) {
      if (blocks.front().capacity > capacity) rest = {first + capacity, blocks.front().capacity - capacity};
      return first;
    }
    char* q = static_cast<char*>(allocate(capacity));
    size_t filled = 0;
    for (const Entry& e : blocks) {
      char* p = static_cast<char*>(e.pointer);
      const size_t part = q == nullptr ? 0 : std::min(e.capacity, capacity - filled);
      if (part > 0) {
        if (mremap(p, part, part, MREMAP_MAYMOVE | MREMAP_FIXED, q + filled) == MAP_FAILED) {
          munmap(p, part);
        } else {
          filled += part;
        }
      }
      if (e.capacity > part) {
        if (part > 0) {
          rest = {p + part, e.capacity - part};
        } else {
          munmap(p, e.capacity);
        }
      }
    }
    return q;
  }

  static size_t capacityFor(size_t bytes) {
    if (bytes >= kHugePage) return (bytes + kHugePage - 1) / kHugePage * kHugePage;
    const size_t granule = bytes < (16u << 10) ? 64 : 4096;
    return std::max<size_t>(granule, (bytes + granule - 1) / granule * granule);
  }

  void* take(size_t capacity) {
    {
      std::lock_guard lock(mutex_);
      auto it = bySize_.find(capacity);
      if (it != bySize_.end()) {
        void* p = it->second->pointer;
        order_.erase(it->second);
        bySize_.erase(it);
        cached_ -= capacity;
        noteActive(capacity);
        return p;
      }
    }
    // A large miss is made of the pages of cached large blocks: the one
    // nearest in size, then the oldest ones until there are enough (see
    // assemble()), and what is left of the last one stays cached. Pages the
    // process already holds need no fault and no zeroing by the kernel, which
    // a fresh mapping costs on every page, and the pool grows only when what
    // is in use outgrows everything it holds: it holds the high-water mark of
    // the pass, whatever the order of its shapes. Small blocks are left out:
    // they hold little and come and go often.
    if (capacity >= kHugePage) {
      std::vector<Entry> donors;
      {
        std::lock_guard lock(mutex_);
        size_t gathered = 0;
        Entry e = takeNearestLarge(capacity);
        while (e.pointer != nullptr) {
          donors.push_back(e);
          gathered += e.capacity;
          if (gathered >= capacity) break;
          e = takeOldestLarge();
        }
      }
      if (!donors.empty()) {
        Entry rest;
        void* p = assemble(donors, capacity, rest);
        std::vector<Entry> released;
        {
          std::lock_guard lock(mutex_);
          if (rest.pointer != nullptr) keep(rest, released);
          if (p != nullptr) noteActive(capacity);
        }
        release(released);
        if (p != nullptr) return p;
      }
    }
    void* p = allocate(capacity);
    if (p == nullptr) {
      clearCache();
      p = allocate(capacity);
      if (p == nullptr) throw std::bad_alloc();
    }
    std::lock_guard lock(mutex_);
    noteActive(capacity);
    return p;
  }

  void give(void* p, size_t capacity) {
    std::vector<Entry> released;
    {
      std::lock_guard lock(mutex_);
      active_ -= capacity;
      keep({p, capacity}, released);
    }
    release(released);
  }

  size_t setLimit(size_t bytes) {
    std::vector<Entry> released;
    size_t old;
    {
      std::lock_guard lock(mutex_);
      old = limit_;
      limit_ = bytes;
      trimTo(limit_, released);
    }
    release(released);
    return old;
  }

  void clearCache() {
    std::vector<Entry> released;
    {
      std::lock_guard lock(mutex_);
      released.assign(order_.begin(), order_.end());
      order_.clear();
      bySize_.clear();
      cached_ = 0;
    }
    release(released);
  }

  size_t active() { std::lock_guard lock(mutex_); return active_; }
  size_t cached() { std::lock_guard lock(mutex_); return cached_; }
  size_t peak() { std::lock_guard lock(mutex_); return peak_; }
  void resetPeak() { std::lock_guard lock(mutex_); peak_ = active_; }

 private:
  void noteActive(size_t capacity) {
    active_ += capacity;
    peak_ = std::max(peak_, active_);
  }

  // Caches a block, then lets the oldest go while the cache is over its limit.
  void keep(Entry e, std::vector<Entry>& released) {
    if (e.capacity > limit_) {
      released.push_back(e);
      return;
    }
    order_.push_back(e);
    bySize_.emplace(e.capacity, std::prev(order_.end()));
    cached_ += e.capacity;
    trimTo(limit_, released);
  }

  // Takes the oldest large block out of the cache; {nullptr, 0} when none is cached.
  Entry takeOldestLarge() {
    for (auto o = order_.begin(); o != order_.end(); ++o) {
      if (o->capacity < kHugePage) continue;
      auto range = bySize_.equal_range(o->capacity);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == o) {
          bySize_.erase(it);
          break;
        }
      }
      const Entry e = *o;
      order_.erase(o);
      cached_ -= e.capacity;
      return e;
    }
    return {nullptr, 0};
  }

  // Takes out of the cache the smallest large block above `capacity`, else
  // the largest one below it; {nullptr, 0} when no large block is cached.
  Entry takeNearestLarge(size_t capacity) {
    auto it = bySize_.upper_bound(capacity);
    if (it == bySize_.end()) {
      if (it == bySize_.begin()) return {nullptr, 0};
      --it;
      if (it->first < kHugePage) return {nullptr, 0};
    }
    const Entry e = *it->second;
    order_.erase(it->second);
    bySize_.erase(it);
    cached_ -= e.capacity;
    return e;
  }

  // Lets the oldest cached blocks go until at most `bytes` stay cached.
  void trimTo(size_t bytes, std::vector<Entry>& released) {
    while (cached_ > bytes && !order_.empty()) {
      Entry e = order_.front();
      auto range = bySize_.equal_range(e.capacity);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == order_.begin()) {
          bySize_.erase(it);
          break;
        }
      }
      order_.pop_front();
      cached_ -= e.capacity;
      released.push_back(e);
    }
  }

  std::mutex mutex_;
  std::list<Entry> order_;  // oldest first
  std::multimap<size_t, std::list<Entry>::iterator> bySize_;
  size_t active_ = 0;
  size_t cached_ = 0;
  size_t peak_ = 0;
  size_t limit_ = std::numeric_limits<size_t>::max();
};

int initialThreads() {
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    int n = std::atoi(env);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int& threadSetting() {
  static int threads = initialThreads();
  return threads;
}

}  // namespace

struct Buffer {
  explicit Buffer(size_t bytes) : capacity(Pool::capacityFor(bytes)), pointer(Pool::instance().take(capacity)) {}
  ~Buffer() { Pool::instance().give(pointer, capacity); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  size_t capacity;
  void* pointer;
};

Array::Array(Shape shape, Dtype dtype) : shape_(std::move(shape)), dtype_(dtype) {
  if (static_cast<int>(shape_.size()) > kMaxAxes) detail::fail("arrays have at most 5 axes");
  size_ = 1;
  for (int64_t n : shape_) {
    if (n < 0) detail::fail("negative axis length");
    if (n != 0 && size_ > std::numeric_limits<int64_t>::max() / 16 / n) detail::fail("array too large");
    size_ *= n;
  }
  buffer_ = std::make_shared<Buffer>(nbytes());
}

void* Array::bytes() const { return buffer_ ? static_cast<char*>(buffer_->pointer) + offset_ : nullptr; }

size_t setCacheLimit(size_t bytes) { return Pool::instance().setLimit(bytes); }
void clearCache() { Pool::instance().clearCache(); }
size_t activeMemory() { return Pool::instance().active(); }
size_t cacheMemory() { return Pool::instance().cached(); }
size_t peakMemory() { return Pool::instance().peak(); }
void resetPeakMemory() { Pool::instance().resetPeak(); }

int threadCount() { return threadSetting(); }

void setThreadCount(int threads) {
  threadSetting() = std::max(1, threads);
  omp_set_num_threads(threadSetting());
}

namespace detail {

void applyThreads() { omp_set_num_threads(threadSetting()); }

}  // namespace detail

// ---------------------------------------------------------------------------
// float16

float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa != 0 ? 0x400000u : 0u) | (mantissa << 13);  // NaN made quiet, as F16C does
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    exponent = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t floatToHalf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) {  // inf or NaN (NaN stays quiet NaN)
    return sign | (magnitude > 0x7f800000u ? 0x7e00u | ((magnitude >> 13) & 0x3ffu) : 0x7c00u);
  }
  if (magnitude >= 0x477ff000u) return sign | 0x7c00u;  // rounds past 65504
  if (magnitude < 0x38800000u) {                       // below the smallest normal half
    if (magnitude < 0x33000000u) return sign;           // below half the smallest subnormal
    const uint32_t exponent = magnitude >> 23;
    const uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
    const uint32_t shift = 126 - exponent;  // 14 ... 24
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t midpoint = 1u << (shift - 1);
    if (rest > midpoint || (rest == midpoint && (half & 1u))) ++half;
    return sign | static_cast<uint16_t>(half);
  }
  uint32_t half = ((magnitude >> 13) - (112u << 10));
  const uint32_t rest = magnitude & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return sign | static_cast<uint16_t>(half);
}

namespace {

// One thread converts a million values in about 0.1 ms, less than waking a
// team costs on a busy machine: only large arrays are split.
template <class F>
void chunked(size_t count, F body) {
  constexpr size_t kChunk = 1 << 16;
  if (count < (size_t{1} << 22) || threadCount() == 1 || omp_in_parallel()) {
    body(0, count);
    return;
  }
  const int64_t chunks = static_cast<int64_t>((count + kChunk - 1) / kChunk);
#pragma omp parallel for num_threads(threadCount()) schedule(static)
  for (int64_t c = 0; c < chunks; ++c) {
    const size_t begin = static_cast<size_t>(c) * kChunk;
    body(begin, std::min(count, begin + kChunk) - begin);
  }
}

}  // namespace

void halfToFloat(const uint16_t* src, float* dst, size_t count) {
  const detail::VectorKernels* vector = detail::vectorKernelTable();
  chunked(count, [&](size_t begin, size_t n) {
    if (vector != nullptr) {
      vector->halfToFloat(src + begin, dst + begin, static_cast<int64_t>(n));
    } else {
      for (size_t i = begin; i < begin + n; ++i) dst[i] = halfToFloat(src[i]);
    }
  });
}

void floatToHalf(const float* src, uint16_t* dst, size_t count) {
  const detail::VectorKernels* vector = detail::vectorKernelTable();
  chunked(count, [&](size_t begin, size_t n) {
    if (vector != nullptr) {
      vector->floatToHalf(src + begin, dst + begin, static_cast<int64_t>(n));
    } else {
      for (size_t i = begin; i < begin + n; ++i) dst[i] = floatToHalf(src[i]);
    }
  });
}

}  // namespace nrv::voice::compute
