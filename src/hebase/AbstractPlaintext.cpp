/*
 * Prints a plaintext in growing detail and supplies throwing defaults for the optional operations.
 * The output goes from title to layout to decoded values, stopping early for an empty plaintext or
 * low verbosity.
 */
#include "hebase/AbstractPlaintext.h"

#include "hebase/AbstractEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/TileFieldPrinter.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"

#include <cmath>
#include <stdexcept>
#include <vector>

using namespace std;

namespace ulvarix {

// Throws instead of answering false, so a caller cannot mistake a missing check for a nonzero
// plaintext.
bool AbstractPlaintext::isAllZeroes() const { throw runtime_error("not implemented"); }

void AbstractPlaintext::multiplyPlain(const AbstractPlaintext& other) { throw runtime_error("not implemented yet."); }

void AbstractPlaintext::rotate(int n) { throw runtime_error("not implemented yet."); }

void AbstractPlaintext::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  UlvarixTimer timer("AbstractPlaintext::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  const HeTraits& traits = he.getTraits();
  PrintUtils::printTitle(out, "PTile", title);
  // Printing never raises: an empty plaintext has no chain index or scale to show.
  if (isEmpty()) {
    out << " EMPTY" << endl;
    return;
  }
  TileFieldPrinter fields(out, traits);
  fields.printLayout(getChainIndex(), getScale(), getCurrentDevice());
  // Low verbosity stops here, before the cost of decoding all slots.
  if (verbosity == VERBOSITY_LOW) {
    out << endl;
    return;
  }
  // Decodes with an encoder obtained just for this call, so no caller's encoder settings apply.
  vector<complex<double>> values = he.getEncoder()->decodeComplex(*this);
  double m = fields.printBitUsage(values, getScale());
  fields.field() << " max value=" << m << endl;
  PrintUtils::printComplexArray(out, values);
  out << endl;
}

} // namespace ulvarix
