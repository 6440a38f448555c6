#include "hebase/utils/UlvarixVersion.h"

#include <ostream>

namespace ulvarix {

std::string UlvarixVersion::getVersionStr() const
{
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
         std::to_string(build);
}

void UlvarixVersion::debugPrint(const std::string&, Verbosity, std::ostream& out) const
{
  out << "ulvarix " << getVersionStr();
}

} // namespace ulvarix
