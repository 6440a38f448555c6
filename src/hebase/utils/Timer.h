#ifndef SRC_HEBASE_UTILS_TIMER_H
#define SRC_HEBASE_UTILS_TIMER_H

#include <chrono>

namespace ulvarix {

// A plain stopwatch in microseconds, started at construction.
class Timer
{
  long long duration = 0;
  std::chrono::steady_clock::time_point startTime;
  long long* output = nullptr;

public:
  Timer();

  // Also writes every measurement into out.
  explicit Timer(long long& out);

  // Measures the time since construction (in whole microseconds); may be called again.
  ~Timer();
  void stop();

  // The last measurement, 0 before the first.
  long long getDuration() const { return duration; }
};

} // namespace ulvarix

#endif
