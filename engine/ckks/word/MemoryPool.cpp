#include "ckks/word/MemoryPool.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace ckks {

PoolBuffer::PoolBuffer(PoolBuffer&& o) noexcept : pool_(o.pool_), data_(o.data_), size_(o.size_) {
  o.pool_ = nullptr;
  o.data_ = nullptr;
  o.size_ = 0;
}

PoolBuffer& PoolBuffer::operator=(PoolBuffer&& o) noexcept {
  if (this != &o) {
    giveBack();
    pool_ = o.pool_;
    data_ = o.data_;
    size_ = o.size_;
    o.pool_ = nullptr;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

PoolBuffer::~PoolBuffer() { giveBack(); }

void PoolBuffer::giveBack() {
  if (pool_ && data_) pool_->release(data_, size_);
  pool_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

MemoryPool::~MemoryPool() { trim(); }

MemoryPool& MemoryPool::global() {
  // Never destroyed: buffers may be given back by static objects during exit.
  static MemoryPool* pool = new MemoryPool();
  return *pool;
}

PoolBuffer MemoryPool::acquire(size_t words) {
  if (words == 0) return PoolBuffer(this, nullptr, 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = free_.find(words);
    if (it != free_.end() && !it->second.empty()) {
      uint64_t* p = it->second.back();
      it->second.pop_back();
      return PoolBuffer(this, p, words);
    }
  }
  if (words > (SIZE_MAX - 64) / sizeof(uint64_t)) throw std::bad_alloc();
  size_t bytes = (words * sizeof(uint64_t) + 63) / 64 * 64;
  auto* p = static_cast<uint64_t*>(std::aligned_alloc(64, bytes));
  if (!p) throw std::bad_alloc();
  return PoolBuffer(this, p, words);
}

void MemoryPool::release(uint64_t* data, size_t words) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_[words].push_back(data);
}

size_t MemoryPool::freeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [size, list] : free_) n += list.size();
  return n;
}

void MemoryPool::trim() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [size, list] : free_) {
    for (uint64_t* p : list) std::free(p);
  }
  free_.clear();
}

}  // namespace ckks
