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
  PoolBuffer(MemoryPool* pool, uint64_t* data, size_t size, size_t capacity)
      : pool_(pool), data_(data), size_(size), capacity_(capacity) {}
  void giveBack();

  MemoryPool* pool_ = nullptr;
  uint64_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // words of the array, at least size_
};

// Thread-safe pool of 64-byte aligned word arrays, kept by size: repeated operations of one shape
// allocate only on their first run. A request may take a free array up to an eighth larger, so that the
// shapes of neighbouring levels share arrays. The free arrays are bounded: beyond the limit, those of the
// least recently used sizes go back to the system, so that walking down a modulus chain (a new shape per
// level) does not pile up arrays of every level. A large request that finds no array of its size grows the
// largest smaller free large array, remapped: its pages need not be faulted in and cleared again. Larger
// free arrays are never shrunk for it: their pages would only be faulted in again at their next use.
class MemoryPool {
 public:
  static constexpr size_t defaultFreeByteLimit = size_t(1) << 28;

  explicit MemoryPool(size_t freeByteLimit = defaultFreeByteLimit) : freeByteLimit_(freeByteLimit) {}
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;
  ~MemoryPool();

  // The process-wide pool.
  static MemoryPool& global();

  PoolBuffer acquire(size_t words);
  // For owners that keep an array beyond one scope (AlignedBuffer): an array of at least `words` words,
  // whose capacity is written to `capacity` and must be passed back to releaseArray.
  uint64_t* acquireArray(size_t words, size_t& capacity);
  void releaseArray(uint64_t* data, size_t capacity) { release(data, capacity); }
  // Number of arrays currently held free by the pool, and their bytes.
  size_t freeCount() const;
  size_t freeBytes() const;
  // Frees every array not in use.
  void trim();

 private:
  friend class PoolBuffer;
  void release(uint64_t* data, size_t capacity);
  // Large arrays are mapped straight from the system, so that an evicted one really leaves the process
  // (the C library keeps freed heap memory of its per-thread arenas).
  static uint64_t* allocateArray(size_t words);
  static void freeArray(uint64_t* data, size_t words);

  struct FreeArrays {
    std::vector<uint64_t*> arrays;
    uint64_t lastUse = 0;
  };

  const size_t freeByteLimit_;
  mutable std::mutex mutex_;
  std::map<size_t, FreeArrays> free_;  // by capacity in words; no empty entries
  size_t freeBytes_ = 0;
  uint64_t clock_ = 0;
};

}  // namespace ckks
