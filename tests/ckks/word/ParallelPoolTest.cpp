#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ckks/word/AlignedBuffer.h"
#include "ckks/word/MemoryPool.h"
#include "ckks/word/Parallel.h"

namespace ckks {
namespace {

struct ThreadCountGuard {
  int saved = Parallel::getThreadCount();
  ~ThreadCountGuard() { Parallel::setThreadCount(saved); }
};

TEST(ParallelTest, RunsEveryIndexOnceAndDoesNotNest) {
  ThreadCountGuard guard;
  for (int threads : {1, 4}) {
    Parallel::setThreadCount(threads);
    EXPECT_EQ(Parallel::getThreadCount(), threads);
    std::vector<std::atomic<int>> hits(100);
    std::atomic<int> nestedOnOtherThread{0};
    Parallel::parallelFor(0, hits.size(), [&](size_t i) {
      hits[i]++;
      EXPECT_TRUE(Parallel::insideParallel());
      std::thread::id outer = std::this_thread::get_id();
      // An inner loop runs on the calling thread.
      Parallel::parallelFor(0, 3, [&](size_t) {
        if (std::this_thread::get_id() != outer) nestedOnOtherThread++;
      });
    });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_EQ(nestedOnOtherThread.load(), 0);
    EXPECT_FALSE(Parallel::insideParallel());
  }
  EXPECT_THROW(Parallel::setThreadCount(0), std::invalid_argument);
  EXPECT_THROW(Parallel::setThreadCount(1000000), std::invalid_argument);
  EXPECT_THROW(Parallel::parallelFor(0, 2, [](size_t) { Parallel::setThreadCount(2); }), std::runtime_error);
}

TEST(ParallelTest, WorkersStartedByANewCountJoinOnlyTheNextLoops) {
  // A worker started by a change of count once took the previous loop for new and counted itself done in
  // the next one: its caller then waited for ever. Every loop must run each index once and return.
  for (int round = 0; round < 300; ++round) {
    Parallel::setThreadCount(2 + round % 7);
    std::atomic<int> sum{0};
    for (int loop = 1; loop <= 3; ++loop) {
      Parallel::parallelFor(0, 50, [&](size_t i) { sum += static_cast<int>(i); });
      ASSERT_EQ(sum.load(), loop * 1225) << "round " << round;
    }
  }
  Parallel::setThreadCount(1);
}

TEST(ParallelTest, PropagatesExceptionsAndStaysUsable) {
  ThreadCountGuard guard;
  Parallel::setThreadCount(3);
  EXPECT_THROW(Parallel::parallelFor(0, 50,
                                     [](size_t i) {
                                       if (i == 17) throw std::runtime_error("boom");
                                     }),
               std::runtime_error);
  std::atomic<size_t> sum{0};
  Parallel::parallelFor(0, 10, [&](size_t i) { sum += i; });
  EXPECT_EQ(sum.load(), 45u);
}

TEST(ParallelTest, ConcurrentCallersEachComplete) {
  ThreadCountGuard guard;
  Parallel::setThreadCount(4);
  std::atomic<size_t> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < 50; ++r) Parallel::parallelFor(0, 8, [&](size_t) { total++; });
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 4u * 50 * 8);
}

// Slices must cover every byte exactly once, whatever the size's remainder against the slicing.
TEST(ParallelTest, CopiesAndClearsLargeArraysBySlices) {
  ThreadCountGuard guard;
  for (int threads : {1, 3, 8}) {
    Parallel::setThreadCount(threads);
    for (size_t bytes : {size_t(100), size_t(1) << 20, (size_t(3) << 20) + 8 + 5, (size_t(5) << 20) - 1}) {
      std::vector<unsigned char> src(bytes + 2), dst(bytes + 2, 0xEE);
      for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 131 + 7);
      Parallel::copyBytes(dst.data() + 1, src.data() + 1, bytes);
      EXPECT_EQ(dst[0], 0xEE);
      EXPECT_EQ(dst[bytes + 1], 0xEE);
      EXPECT_TRUE(std::equal(src.begin() + 1, src.end() - 1, dst.begin() + 1)) << threads << " " << bytes;
      Parallel::zeroBytes(dst.data() + 1, bytes);
      EXPECT_EQ(dst[0], 0xEE);
      EXPECT_EQ(dst[bytes + 1], 0xEE);
      EXPECT_TRUE(std::all_of(dst.begin() + 1, dst.end() - 1, [](unsigned char c) { return c == 0; }))
          << threads << " " << bytes;
    }
  }
}

TEST(MemoryPoolTest, ReusesArraysAcrossThreads) {
  MemoryPool pool;
  uint64_t* first;
  {
    PoolBuffer b = pool.acquire(1000);
    first = b.data();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
    b[999] = 7;
  }
  EXPECT_EQ(pool.freeCount(), 1u);
  {
    PoolBuffer b = pool.acquire(1000);
    EXPECT_EQ(b.data(), first);
    PoolBuffer c = pool.acquire(1000);
    EXPECT_NE(c.data(), first);
    PoolBuffer moved = std::move(c);
    EXPECT_EQ(c.data(), nullptr);
  }
  EXPECT_EQ(pool.freeCount(), 2u);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        PoolBuffer b = pool.acquire(64 + (i % 3));
        b[0] = i;
      }
    });
  }
  for (auto& t : ts) t.join();
  pool.trim();
  EXPECT_EQ(pool.freeCount(), 0u);
}

TEST(MemoryPoolTest, SharesNearSizesAndBoundsWhatItKeeps) {
  // A request takes a free array at most an eighth larger, and keeps its own size.
  MemoryPool pool;
  uint64_t* large;
  {
    PoolBuffer b = pool.acquire(1024);
    large = b.data();
  }
  {
    PoolBuffer near = pool.acquire(1000);
    EXPECT_EQ(near.data(), large);
    EXPECT_EQ(near.size(), 1000u);
    PoolBuffer far = pool.acquire(800);
    EXPECT_NE(far.data(), large);
  }
  EXPECT_EQ(pool.freeCount(), 2u);
  EXPECT_EQ(pool.freeBytes(), 1024u * 8 + 800 * 8);

  // Walking through ever smaller shapes (as down a modulus chain), the pool keeps no more than its limit,
  // giving back the least recently used sizes first.
  MemoryPool bounded(4 * 8192);
  for (size_t words = 4096; words >= 256; words /= 2) {
    PoolBuffer a = bounded.acquire(words);
    PoolBuffer b = bounded.acquire(words);
  }
  EXPECT_LE(bounded.freeBytes(), 4u * 8192);
  EXPECT_EQ(bounded.freeBytes(), 2u * (512 + 256) * 8 + 2 * 1024 * 8);
  uint64_t* recent;
  {
    PoolBuffer b = bounded.acquire(256);
    recent = b.data();
  }
  EXPECT_EQ(bounded.acquire(256).data(), recent);
  bounded.trim();
  EXPECT_EQ(bounded.freeBytes(), 0u);
}

TEST(MemoryPoolTest, LargeRequestsGrowSmallerFreeLargeArraysButNeverShrinkLargerOnes) {
  // A large request (a MiB and more) without a free array of about its size grows a smaller free large
  // array rather than mapping a new one; every word of the grown array is usable. A larger free array is
  // left whole for the requests of its own size, the smaller request getting a new array.
  MemoryPool pool;
  const size_t small = 200000, large = 450000, smaller = 150000;
  pool.acquire(small)[small - 1] = 1;
  EXPECT_EQ(pool.freeCount(), 1u);
  {
    PoolBuffer b = pool.acquire(large);
    EXPECT_EQ(pool.freeCount(), 0u);
    EXPECT_EQ(pool.freeBytes(), 0u);
    ASSERT_EQ(b.size(), large);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u);
    for (size_t i = 0; i < large; i += 512) b[i] = i;
    b[large - 1] = 3;
  }
  EXPECT_EQ(pool.freeCount(), 1u);
  EXPECT_GE(pool.freeBytes(), large * 8);
  const size_t largeBytes = pool.freeBytes();
  {
    PoolBuffer b = pool.acquire(smaller);
    ASSERT_EQ(b.size(), smaller);
    b[smaller - 1] = 4;
    EXPECT_EQ(pool.freeCount(), 1u);
    EXPECT_EQ(pool.freeBytes(), largeBytes);
  }
  EXPECT_EQ(pool.freeCount(), 2u);
  // Small requests never take a large array.
  PoolBuffer tiny = pool.acquire(100);
  EXPECT_EQ(pool.freeCount(), 2u);
  pool.trim();
  EXPECT_EQ(pool.freeBytes(), 0u);
}

TEST(MemoryPoolTest, ArraysEvictedTogetherAreFreedAtAnyThreadCount) {
  // One release past the limit can evict several arrays at once (given back over the workers): the
  // least recently used go, the pool ends within its limit, at any thread count.
  for (int threads : {1, 3, 8}) {
    Parallel::setThreadCount(threads);
    const size_t unit = 200000;
    MemoryPool pool(3 * (unit * 8 + 4096));  // three arrays of `unit` words, pages rounded up
    {
      PoolBuffer a = pool.acquire(unit), b = pool.acquire(unit), c = pool.acquire(unit);
      a[0] = b[0] = c[0] = 1;
    }
    EXPECT_EQ(pool.freeCount(), 3u);
    uint64_t* big;
    {
      PoolBuffer d = pool.acquire(3 * unit);
      big = d.data();
      d[3 * unit - 1] = 2;
    }
    EXPECT_EQ(pool.freeCount(), 1u);
    EXPECT_LE(pool.freeBytes(), 3 * (unit * 8 + 4096));
    EXPECT_EQ(pool.acquire(3 * unit).data(), big);
    // A single large array evicted gives its pages back in slices, over the workers: the same outcome.
    uint64_t* small;
    {
      PoolBuffer f = pool.acquire(unit);
      PoolBuffer e = pool.acquire(3 * unit);
      EXPECT_EQ(e.data(), big);
      small = f.data();
      e[3 * unit - 1] = f[0] = 3;
    }
    EXPECT_EQ(pool.freeCount(), 1u);
    EXPECT_EQ(pool.acquire(unit).data(), small);
    pool.trim();
    EXPECT_EQ(pool.freeCount(), 0u);
  }
  Parallel::setThreadCount(1);
}

TEST(AlignedBufferTest, CopiesMovesAndWipes) {
  AlignedBuffer<uint64_t> a(10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 64, 0u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(a[i], 0u);
  a[3] = 5;
  AlignedBuffer<uint64_t> b = a;
  EXPECT_EQ(b[3], 5u);
  AlignedBuffer<uint64_t> c = std::move(b);
  EXPECT_EQ(c[3], 5u);
  EXPECT_EQ(b.size(), 0u);
  c.wipe();
  EXPECT_EQ(c[3], 0u);
}

}  // namespace
}  // namespace ckks
