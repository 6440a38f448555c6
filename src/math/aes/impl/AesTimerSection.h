#ifndef SRC_MATH_AES_IMPL_AESTIMERSECTION_H_
#define SRC_MATH_AES_IMPL_AESTIMERSECTION_H_

#include <string>

#include "hebase/utils/UlvarixTimer.h"

namespace ulvarix {

/// Enters a timing section for the lifetime of the object, so it is left on every exit.
class AesTimerSection
{
public:
  explicit AesTimerSection(const std::string& name) { UlvarixTimer::push(name); }
  ~AesTimerSection() { UlvarixTimer::pop(); }
  AesTimerSection(const AesTimerSection&) = delete;
  AesTimerSection& operator=(const AesTimerSection&) = delete;
};

} // namespace ulvarix

#endif
