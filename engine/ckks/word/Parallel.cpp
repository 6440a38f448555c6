#include "ckks/word/Parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ckks {

namespace {

thread_local bool insideBody = false;

class Workers {
 public:
  ~Workers() { stopAll(); }

  void setCount(int count) {
    if (count < 1) throw std::invalid_argument("thread count must be at least 1");
    // A count from a caller's argument must not spawn threads without bound.
    if (count > maxCount) throw std::invalid_argument("thread count must be at most " + std::to_string(maxCount));
    if (insideBody) throw std::runtime_error("thread count cannot change inside a parallel loop");
    std::lock_guard<std::mutex> call(callMutex_);
    stopAll();
    stop_.store(false);
    // A new worker waits for the next loop, never runs the last one: started with the generation counter
    // at zero it would take the last loop for new, finish it at once and count itself done in a loop it
    // was never counted in, so that the caller of the next loop could wait for ever.
    uint64_t current;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current = generation_.load();
    }
    try {
      for (int i = 1; i < count; ++i) threads_.emplace_back([this, current] { loop(current); });
    } catch (...) {
      // The system refused a thread: back to running inline rather than with a part of the workers.
      stopAll();
      stop_.store(false);
      count_ = 1;
      throw;
    }
    count_ = count;
  }

  int count() const { return count_.load(); }

  void run(size_t begin, size_t end, const std::function<void(size_t)>& body) {
    if (end <= begin) return;
    // Nested calls run inline before touching the lock: the outer caller may be this thread.
    if (insideBody || count_ <= 1 || end - begin == 1) {
      runInline(begin, end, body);
      return;
    }
    std::unique_lock<std::mutex> call(callMutex_, std::try_to_lock);
    if (!call.owns_lock()) {
      runInline(begin, end, body);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = &body;
      next_.store(begin);
      end_ = end;
      error_ = nullptr;
      busy_.store(static_cast<int>(threads_.size()));
      generation_.store(generation_.load() + 1, std::memory_order_release);
    }
    wake_.notify_all();
    insideBody = true;
    work();
    insideBody = false;
    // The busy counter is the workers' last write of the loop: once it reads zero every body has returned.
    if (!spinUntil([this] { return busy_.load(std::memory_order_acquire) == 0; })) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return busy_.load(std::memory_order_acquire) == 0; });
    }
    body_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Waits for a condition by polling for up to a millisecond: the operations call parallelFor thousands of
  // times a second, with steps on the caller's thread alone between some loops (a copy, pages given back)
  // that take longer than a short loop. Putting the threads to sleep there and waking them for the next
  // loop would cost as much again, more on a virtual machine, whose idle processors wake slowly. Past the
  // first tens of microseconds the poller yields to any other thread waiting for its core. False when the
  // time ran out first.
  template <typename Condition>
  static bool spinUntil(const Condition& condition) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (condition()) return true;
        pause();
      }
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed > spinTime) return condition();
      if (elapsed > politeAfter) std::this_thread::yield();
    }
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  static void runInline(size_t begin, size_t end, const std::function<void(size_t)>& body) {
    bool was = insideBody;
    insideBody = true;
    try {
      for (size_t i = begin; i < end; ++i) body(i);
    } catch (...) {
      insideBody = was;
      throw;
    }
    insideBody = was;
  }

  void work() {
    for (;;) {
      size_t i = next_.fetch_add(1);
      if (i >= end_) return;
      try {
        (*body_)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        next_.store(end_);
      }
    }
  }

  void loop(uint64_t seen) {
    insideBody = true;
    for (;;) {
      auto woken = [&] {
        return stop_.load(std::memory_order_acquire) || generation_.load(std::memory_order_acquire) != seen;
      };
      if (!spinUntil(woken)) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, woken);
      }
      if (stop_.load()) return;
      seen = generation_.load(std::memory_order_acquire);
      work();
      if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Under the lock: a caller that found the counter above zero is then surely waiting.
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_all();
      }
    }
  }

  void stopAll() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  static constexpr int maxCount = 1024;
  static constexpr std::chrono::microseconds spinTime{1000};
  static constexpr std::chrono::microseconds politeAfter{50};

  std::mutex callMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  std::atomic<int> count_{1};
  const std::function<void(size_t)>* body_ = nullptr;
  std::atomic<size_t> next_{0};
  size_t end_ = 0;
  std::atomic<int> busy_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
};

Workers& workers() {
  // Never destroyed: joining threads during static destruction is fragile.
  static Workers* w = new Workers();
  return *w;
}

}  // namespace

void Parallel::setThreadCount(int count) { workers().setCount(count); }

int Parallel::getThreadCount() { return workers().count(); }

void Parallel::parallelFor(size_t begin, size_t end, const std::function<void(size_t)>& body) {
  workers().run(begin, end, body);
}

bool Parallel::insideParallel() { return insideBody; }

size_t Parallel::balancedParts(size_t items, size_t maxParts) {
  const size_t threads = static_cast<size_t>(getThreadCount());
  if (threads <= 1 || items == 0 || insideBody) return 1;
  size_t best = 1;
  double bestBusy = 0;
  for (size_t m = 1; m <= maxParts; m *= 2) {
    const size_t parts = items * m;
    const double busy = static_cast<double>(parts) / static_cast<double>((parts + threads - 1) / threads * threads);
    // A finer cut costs some overhead per part: taken only for a clear gain.
    if (busy > bestBusy + 0.05) {
      best = m;
      bestBusy = busy;
    }
    if (busy >= 0.85) break;
  }
  return best;
}

namespace {

// Slices of at least 512 KiB: below that the wake-up of the workers costs more than the copy.
constexpr size_t minSliceBytes = size_t(1) << 19;

template <typename Slice>
void bySlices(size_t bytes, const Slice& slice) {
  size_t threads = static_cast<size_t>(Parallel::getThreadCount());
  size_t parts = std::min(threads, bytes / minSliceBytes);
  if (parts <= 1 || insideBody) {
    slice(0, bytes);
    return;
  }
  // Slice boundaries on cache lines.
  size_t step = (bytes / parts + 63) / 64 * 64;
  Parallel::parallelFor(0, parts, [&](size_t p) {
    size_t begin = p * step;
    if (begin >= bytes) return;
    slice(begin, std::min(bytes, begin + step) - begin);
  });
}

}  // namespace

void Parallel::copyBytes(void* dst, const void* src, size_t bytes) {
  bySlices(bytes, [&](size_t begin, size_t count) {
    std::memcpy(static_cast<char*>(dst) + begin, static_cast<const char*>(src) + begin, count);
  });
}

void Parallel::zeroBytes(void* dst, size_t bytes) {
  bySlices(bytes, [&](size_t begin, size_t count) { std::memset(static_cast<char*>(dst) + begin, 0, count); });
}

}  // namespace ckks
