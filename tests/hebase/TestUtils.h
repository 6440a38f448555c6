#ifndef ULVARIX_TESTS_HEBASE_TESTUTILS_H
#define ULVARIX_TESTS_HEBASE_TESTUTILS_H

#include <exception>
#include <sstream>
#include <string>

namespace ulvarix::hetest {

// The message of the exception f throws; empty when it throws none.
template <typename F>
std::string errorOf(F f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The bytes an object's save writes.
template <typename T>
std::string savedBytes(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

// A copy made by saving and loading into a fresh object; checks both byte counts.
template <typename T>
T roundTrip(const T& obj, T fresh = T())
{
  std::stringstream s;
  std::streamoff written = obj.save(s);
  std::streamoff read = fresh.load(s);
  if (written != read || written != static_cast<std::streamoff>(s.str().size()))
    throw std::runtime_error("byte counts differ");
  return fresh;
}

inline bool endsWith(const std::string& s, const std::string& suffix)
{
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace ulvarix::hetest

#endif
