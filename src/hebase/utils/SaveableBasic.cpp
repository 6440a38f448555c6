/*
 * Supplies the fallback text, which ignores title and verbosity and ends no line.
 */
#include "hebase/utils/SaveableBasic.h"

#include <ostream>

namespace ulvarix {

void SaveableBasic::debugPrint(const std::string&, Verbosity, std::ostream& out) const
{
  out << "Object (detailed printing not implemented yet)";
}

} // namespace ulvarix
