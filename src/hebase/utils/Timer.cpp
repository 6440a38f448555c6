/*
 * Measures whole microseconds since construction on the steady clock; the destructor measures once
 * more, so a caller's output variable must outlive the timer.
 */
#include "hebase/utils/Timer.h"

namespace ulvarix {

Timer::Timer() : startTime(std::chrono::steady_clock::now()) {}

Timer::Timer(long long& out) : startTime(std::chrono::steady_clock::now()), output(&out) {}

Timer::~Timer() { stop(); }

void Timer::stop()
{
  auto elapsed = std::chrono::steady_clock::now() - startTime;
  duration = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000;
  if (output != nullptr)
    *output = duration;
}

} // namespace ulvarix
