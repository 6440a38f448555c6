#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace ckks {

class MemoryPool;

// Scratch words borrowed from a pool, given back on destruction. Contents are unspecified on arrival.
class PoolBuffer {
 public:
  PoolBuffer() = default;
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;
  PoolBuffer(PoolBuffer&& o) noexcept;
  PoolBuffer& operator=(PoolBuffer&& o) noexcept;
  ~PoolBuffer();

  uint64_t* data() { return data_; }
  const uint64_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint64_t& operator[](size_t i) { return data_[i]; }

 private:
  friend class MemoryPool;
  PoolBuffer(MemoryPool* pool, uint64_t* data, size_t size) : pool_(pool), data_(data), size_(size) {}
  void giveBack();

  MemoryPool* pool_ = nullptr;
  uint64_t* data_ = nullptr;
  size_t size_ = 0;
};

// Thread-safe pool of 64-byte aligned word arrays, kept by size: repeated operations of one shape
// allocate only on their first run.
class MemoryPool {
 public:
  MemoryPool() = default;
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;
  ~MemoryPool();

  // The process-wide pool.
  static MemoryPool& global();

  PoolBuffer acquire(size_t words);
  // Number of arrays currently held free by the pool.
  size_t freeCount() const;
  // Frees every array not in use.
  void trim();

 private:
  friend class PoolBuffer;
  void release(uint64_t* data, size_t words);

  mutable std::mutex mutex_;
  std::map<size_t, std::vector<uint64_t*>> free_;
};

}  // namespace ckks
