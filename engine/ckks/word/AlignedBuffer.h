#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "ckks/word/MemoryPool.h"
#include "ckks/word/Parallel.h"

namespace ckks {

// An owning array of trivially copyable values aligned to 64 bytes (one cache line, one AVX-512 vector).
// Large arrays (ciphertexts and plaintexts at large degrees) come from the engine's memory pool: reused
// across threads and levels, and bounded, where the C library's per-thread arenas would keep every
// freed array of every thread.
template <typename T>
class AlignedBuffer {
 public:
  static constexpr size_t alignment = 64;

  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t count, bool zero = true) { allocate(count, zero); }
  AlignedBuffer(const AlignedBuffer& o) {
    allocate(o.size_, false);
    if (size_) Parallel::copyBytes(data_, o.data_, size_ * sizeof(T));
  }
  AlignedBuffer(AlignedBuffer&& o) noexcept : data_(o.data_), size_(o.size_), poolCapacity_(o.poolCapacity_) {
    o.data_ = nullptr;
    o.size_ = 0;
    o.poolCapacity_ = 0;
  }
  AlignedBuffer& operator=(const AlignedBuffer& o) {
    if (this != &o) {
      AlignedBuffer tmp(o);
      swap(tmp);
    }
    return *this;
  }
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) {
      release();
      swap(o);
    }
    return *this;
  }
  ~AlignedBuffer() { release(); }

  void swap(AlignedBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(poolCapacity_, o.poolCapacity_);
  }

  // Reallocates when the size changes; contents are zero when `zero` is set, unspecified otherwise.
  void resize(size_t count, bool zero = true) {
    if (count != size_) {
      release();
      allocate(count, zero);
    } else if (zero && size_) {
      Parallel::zeroBytes(data_, size_ * sizeof(T));
    }
  }

  // Overwrites the contents with zeros before freeing (for secret material).
  void wipe() {
    if (size_) {
      volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(data_);
      for (size_t i = 0; i < size_ * sizeof(T); ++i) p[i] = 0;
    }
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  void allocate(size_t count, bool zero) {
    size_ = count;
    data_ = nullptr;
    if (count == 0) return;
    if (count > (SIZE_MAX - alignment) / sizeof(T)) throw std::bad_alloc();
    size_t bytes = (count * sizeof(T) + alignment - 1) / alignment * alignment;
    if (bytes >= pooledBytes) {
      try {
        data_ = reinterpret_cast<T*>(MemoryPool::global().acquireArray(bytes / sizeof(uint64_t), poolCapacity_));
      } catch (...) {
        size_ = 0;
        throw;
      }
    } else {
      data_ = static_cast<T*>(std::aligned_alloc(alignment, bytes));
      if (!data_) {
        size_ = 0;
        throw std::bad_alloc();
      }
    }
    if (zero) Parallel::zeroBytes(data_, bytes);
  }
  void release() {
    if (poolCapacity_ != 0)
      MemoryPool::global().releaseArray(reinterpret_cast<uint64_t*>(data_), poolCapacity_);
    else
      std::free(data_);
    data_ = nullptr;
    size_ = 0;
    poolCapacity_ = 0;
  }

  static constexpr size_t pooledBytes = size_t(1) << 20;

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t poolCapacity_ = 0;  // words of a pooled array, 0 for a heap one
};

}  // namespace ckks
