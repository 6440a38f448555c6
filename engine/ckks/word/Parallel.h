#pragma once

#include <cstddef>
#include <functional>

namespace ckks {

// Spreads the independent work items of one operation (typically primes) over shared worker threads.
// A parallelFor called from inside another one, or while another caller holds the workers, runs on the
// calling thread: parallelism never nests.
class Parallel {
 public:
  // Number of threads used by parallelFor, the caller included; 1 (the default) runs everything inline.
  // std::invalid_argument outside 1..1024.
  static void setThreadCount(int count);
  static int getThreadCount();

  // Runs body(i) for every i in [begin, end), in any order, and returns when all are done. The first
  // exception thrown by a body is rethrown here.
  static void parallelFor(size_t begin, size_t end, const std::function<void(size_t)>& body);

  // Parts to cut each of `items` equal work items into (1, 2, 4 ... up to maxParts) so that the parts fill
  // the threads' last round well: 17 items on 8 threads keep them 71 % busy, 34 halves 85 %. 1 on one
  // thread. The cut must not change any result: callers split work whose parts are independent or exact.
  static size_t balancedParts(size_t items, size_t maxParts);

  // True on a thread currently running a body of parallelFor.
  static bool insideParallel();

  // memcpy and memset of large arrays, in slices over the workers (one thread cannot use the memory
  // bandwidth alone); small arrays, and calls from inside a parallel loop, run inline.
  static void copyBytes(void* dst, const void* src, size_t bytes);
  static void zeroBytes(void* dst, size_t bytes);
};

}  // namespace ckks
