/*
 * Turns runtime type information into a short class name for the messages of the loading
 * templates.
 */
#include "hebase/utils/LoadUtils.h"

#include <cstdlib>
#include <cxxabi.h>

namespace ulvarix {

std::string detail::shortTypeName(const std::type_info& type)
{
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  // The demangler allocates its result with malloc; freeing null is harmless.
  std::free(demangled);
  // The last qualifier outside template arguments.
  const size_t colons = name.rfind("::", name.find('<'));
  // For "a::B<c::D>" this gives "B<c::D>".
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

} // namespace ulvarix
