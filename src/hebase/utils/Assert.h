#ifndef SRC_HEBASE_UTILS_ASSERT_H_
#define SRC_HEBASE_UTILS_ASSERT_H_

#include <stdexcept>
#include <string>

namespace ulvarix {

/// Thrown when an internal consistency check fails.
class assert_error : public std::runtime_error
{
public:
  explicit assert_error(const std::string& message) : std::runtime_error(message) {}
};

/// Throws assert_error with "source:line: function: Assertion failed: condition", the source being the
/// file's path below src/ without its extension ("db/Table").
[[noreturn]] void always_assert_fail(const char* condition, const char* file, unsigned line, const char* function);

/// As above, with one blank and the given explanation appended.
[[noreturn]] void always_assert_fail(const char* condition, const char* file, unsigned line, const char* function,
                                     const std::string& message);

} // namespace ulvarix

// Internal checks stay active in every build, whatever NDEBUG says.
#define always_assert(cond)                                                                                          \
  ((cond) ? static_cast<void>(0) : ::ulvarix::always_assert_fail(#cond, __FILE__, __LINE__, __func__))

#define always_assert_msg(cond, msg)                                                                                 \
  ((cond) ? static_cast<void>(0) : ::ulvarix::always_assert_fail(#cond, __FILE__, __LINE__, __func__, (msg)))

#endif /* SRC_HEBASE_UTILS_ASSERT_H_ */
