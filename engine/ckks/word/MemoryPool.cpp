#include "ckks/word/MemoryPool.h"

#include "ckks/word/Parallel.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace ckks {

PoolBuffer::PoolBuffer(PoolBuffer&& o) noexcept
    : pool_(o.pool_), data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
  o.pool_ = nullptr;
  o.data_ = nullptr;
  o.size_ = 0;
  o.capacity_ = 0;
}

PoolBuffer& PoolBuffer::operator=(PoolBuffer&& o) noexcept {
  if (this != &o) {
    giveBack();
    pool_ = o.pool_;
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    o.pool_ = nullptr;
    o.data_ = nullptr;
    o.size_ = 0;
    o.capacity_ = 0;
  }
  return *this;
}

PoolBuffer::~PoolBuffer() { giveBack(); }

void PoolBuffer::giveBack() {
  if (pool_ && data_) pool_->release(data_, capacity_);
  pool_ = nullptr;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

MemoryPool::~MemoryPool() { trim(); }

MemoryPool& MemoryPool::global() {
  // Never destroyed: buffers may be given back by static objects during exit.
  static MemoryPool* pool = new MemoryPool();
  return *pool;
}

namespace {

constexpr size_t mappedArrayBytes = size_t(1) << 20;
constexpr size_t pageBytes = 4096;
constexpr size_t releaseSliceBytes = size_t(2) << 20;

size_t bytesOf(size_t words) {
  size_t bytes = (words * sizeof(uint64_t) + 63) / 64 * 64;
  return bytes >= mappedArrayBytes ? (bytes + pageBytes - 1) / pageBytes * pageBytes : bytes;
}

}  // namespace

uint64_t* MemoryPool::allocateArray(size_t words) {
  size_t bytes = bytesOf(words);
  if (bytes >= mappedArrayBytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint64_t*>(p);
  }
  auto* p = static_cast<uint64_t*>(std::aligned_alloc(64, bytes));
  if (!p) throw std::bad_alloc();
  return p;
}

void MemoryPool::freeArray(uint64_t* data, size_t words) {
  size_t bytes = bytesOf(words);
  if (bytes >= mappedArrayBytes)
    munmap(data, bytes);
  else
    std::free(data);
}

uint64_t* MemoryPool::acquireArray(size_t words, size_t& capacity) {
  if (words > (SIZE_MAX - pageBytes) / sizeof(uint64_t) / 2) throw std::bad_alloc();
  uint64_t* resized = nullptr;
  size_t resizedWords = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto take = [&](std::map<size_t, FreeArrays>::iterator it) {
      uint64_t* p = it->second.arrays.back();
      it->second.arrays.pop_back();
      freeBytes_ -= bytesOf(it->first);
      if (it->second.arrays.empty()) free_.erase(it);
      return p;
    };
    auto it = free_.lower_bound(words);
    if (it != free_.end() && it->first <= words + words / 8) {
      capacity = it->first;
      return take(it);
    }
    // No array of about this size, but a smaller mapped one: grown to the size asked, it keeps the pages
    // it has, where a fresh mapping would have every page faulted in and cleared by the system (at large
    // degrees a level's ciphertexts take tens of MB, and each level has a size of its own). A larger one
    // is left as it is: shrinking it would give back pages that the next request of its size faults in
    // again (key switching alternates such sizes many times per operation).
    if (bytesOf(words) >= mappedArrayBytes && it != free_.begin()) {
      --it;
      if (bytesOf(it->first) >= mappedArrayBytes) {
        resizedWords = it->first;
        resized = take(it);
      }
    }
  }
  capacity = words;
  if (resized) {
    void* p = mremap(resized, bytesOf(resizedWords), bytesOf(words), MREMAP_MAYMOVE);
    if (p != MAP_FAILED) return static_cast<uint64_t*>(p);
    freeArray(resized, resizedWords);
  }
  return allocateArray(words);
}

PoolBuffer MemoryPool::acquire(size_t words) {
  if (words == 0) return PoolBuffer(this, nullptr, 0, 0);
  size_t capacity = 0;
  uint64_t* p = acquireArray(words, capacity);
  return PoolBuffer(this, p, words, capacity);
}

void MemoryPool::release(uint64_t* data, size_t capacity) {
  std::vector<std::pair<uint64_t*, size_t>> evicted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FreeArrays& entry = free_[capacity];
    entry.arrays.push_back(data);
    entry.lastUse = ++clock_;
    freeBytes_ += bytesOf(capacity);
    while (freeBytes_ > freeByteLimit_) {
      auto oldest = free_.begin();
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      evicted.emplace_back(oldest->second.arrays.back(), oldest->first);
      oldest->second.arrays.pop_back();
      freeBytes_ -= bytesOf(oldest->first);
      if (oldest->second.arrays.empty()) free_.erase(oldest);
    }
  }
  // Given back to the system outside the lock, and spread over the workers: unmapping large arrays takes
  // a while (the pages' release, not the mapping's removal, which the kernel serialises), and a caller
  // freeing a ciphertext would otherwise leave the workers idle meanwhile. The mapped arrays' pages go in
  // slices, each let go of on its own (which the kernel runs side by side), before the mappings are removed.
  auto slicesOf = [](size_t words) {
    const size_t bytes = bytesOf(words);
    return bytes < mappedArrayBytes ? 0 : (bytes + releaseSliceBytes - 1) / releaseSliceBytes;
  };
  size_t slices = 0;
  for (const auto& e : evicted) slices += slicesOf(e.second);
  if (slices > 1) {
    Parallel::parallelFor(0, slices, [&](size_t s) {
      size_t i = 0;
      while (s >= slicesOf(evicted[i].second)) s -= slicesOf(evicted[i++].second);
      const size_t begin = s * releaseSliceBytes;
      madvise(reinterpret_cast<char*>(evicted[i].first) + begin,
              std::min(releaseSliceBytes, bytesOf(evicted[i].second) - begin), MADV_DONTNEED);
    });
  }
  if (evicted.size() > 1) {
    Parallel::parallelFor(0, evicted.size(), [&](size_t i) { freeArray(evicted[i].first, evicted[i].second); });
  } else {
    for (auto [p, words] : evicted) freeArray(p, words);
  }
}

size_t MemoryPool::freeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [capacity, entry] : free_) n += entry.arrays.size();
  return n;
}

size_t MemoryPool::freeBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return freeBytes_;
}

void MemoryPool::trim() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [capacity, entry] : free_) {
    for (uint64_t* p : entry.arrays) freeArray(p, capacity);
  }
  free_.clear();
  freeBytes_ = 0;
}

}  // namespace ckks
