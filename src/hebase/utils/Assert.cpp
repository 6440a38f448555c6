/*
 * Turns a failed check into an assert_error whose text gives source, line, function and condition.
 * Both always_assert_fail overloads build the same prefix through assertionText, which shortens
 * the path with sourceName.
 */
#include "hebase/utils/Assert.h"

#include <sstream>
#include <string>

namespace ulvarix {

namespace {

// The source's name within the library ("db/Table" for .../src/db/Table.cpp): the build's directory
// layout is no part of the message.
std::string sourceName(const std::string& file)
{
  std::string name = file;
  // The last match counts, so "/src/app/src/db/Table.cpp" gives "db/Table.cpp" here.
  size_t src = name.rfind("/src/");
  if (src != std::string::npos)
    name = name.substr(src + 5);
  else if (name.rfind("src/", 0) == 0)
    name = name.substr(4);
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot ahead of the last slash belongs to a directory, so "v1.2/Makefile" keeps its whole name.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    name.resize(dot);
  return name;
}

std::string assertionText(const char* condition, const char* file, unsigned line, const char* function)
{
  std::ostringstream out;
  out << sourceName(file) << ":" << line << ": " << function << ": Assertion failed: " << condition;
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
