#include "hebase/utils/Assert.h"

#include <sstream>

namespace ulvarix {

namespace {

std::string assertionText(const char* condition, const char* file, unsigned line, const char* function)
{
  std::ostringstream out;
  out << file << ":" << line << ": " << function << ": Assertion failed: " << condition;
  return out.str();
}

} // namespace

void always_assert_fail(const char* condition, const char* file, unsigned line, const char* function)
{
  throw assert_error(assertionText(condition, file, line, function));
}

void always_assert_fail(const char* condition, const char* file, unsigned line, const char* function,
                        const std::string& message)
{
  throw assert_error(assertionText(condition, file, line, function) + " " + message);
}

} // namespace ulvarix
