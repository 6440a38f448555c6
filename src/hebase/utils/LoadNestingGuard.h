#ifndef SRC_HEBASE_UTILS_LOADNESTINGGUARD_H_
#define SRC_HEBASE_UTILS_LOADNESTINGGUARD_H_

#include <stdexcept>
#include <string>

namespace ulvarix {

/// Held by a loader for as long as it reads one record that may hold records of its own. Input can nest
/// records far deeper than anything the library writes, and every level takes stack: past the limit the load
/// fails instead of overflowing it.
class LoadNestingGuard
{
public:
  static constexpr int MAX_DEPTH = 200;

  explicit LoadNestingGuard(const std::string& what)
  {
    if (depth() >= MAX_DEPTH)
      throw std::runtime_error(what + " nested deeper than " + std::to_string(MAX_DEPTH) + " levels in the input");
    ++depth();
  }
  ~LoadNestingGuard() { --depth(); }
  LoadNestingGuard(const LoadNestingGuard&) = delete;
  LoadNestingGuard& operator=(const LoadNestingGuard&) = delete;

private:
  static int& depth()
  {
    thread_local int current = 0;
    return current;
  }
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_LOADNESTINGGUARD_H_ */
