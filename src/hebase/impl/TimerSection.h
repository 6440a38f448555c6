#ifndef ULVARIX_HEBASE_IMPL_TIMERSECTION_H
#define ULVARIX_HEBASE_IMPL_TIMERSECTION_H

#include "hebase/utils/UlvarixTimer.h"

#include <string>

namespace ulvarix {

// Enters a section of the timing tree by push and leaves it by pop, on every exit.
class TimerSection
{
public:
  explicit TimerSection(const std::string& name) { UlvarixTimer::push(name); }
  ~TimerSection() { UlvarixTimer::pop(); }
  TimerSection(const TimerSection&) = delete;
  TimerSection& operator=(const TimerSection&) = delete;
};

} // namespace ulvarix

#endif
