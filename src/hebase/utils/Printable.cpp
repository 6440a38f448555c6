/*
 * Builds strings and stream output on debugPrint, and keeps a per-thread count of live guards that
 * hide decrypted values.
 */
#include "hebase/utils/Printable.h"

#include <iostream>
#include <sstream>

namespace ulvarix {

std::ostream& Printable::defaultOut() { return std::cout; }

namespace {

// A count rather than a flag, so the end of a nested guard leaves the outer one in force.
thread_local int valuesHiddenDepth = 0;

} // namespace

DecryptedValuesHidden::DecryptedValuesHidden() { ++valuesHiddenDepth; }
DecryptedValuesHidden::~DecryptedValuesHidden() { --valuesHiddenDepth; }
bool DecryptedValuesHidden::active() { return valuesHiddenDepth > 0; }

std::string Printable::toString(Verbosity verbosity) const
{
  std::ostringstream out;
  debugPrint("", verbosity, out);
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const Printable& p)
{
  p.debugPrint("", VERBOSITY_REGULAR, out);
  return out;
}

} // namespace ulvarix
