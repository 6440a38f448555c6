#include "hebase/AbstractPlaintext.h"

#include "hebase/AbstractEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"

#include <cmath>
#include <stdexcept>
#include <vector>

using namespace std;

namespace ulvarix {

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
  bool first = true;
  auto field = [&]() -> ostream& {
    if (!first)
      out << ",";
    first = false;
    return out;
  };
  if (traits.supports_explicit_chain_indices)
    field() << " CI=" << getChainIndex();
  if (traits.supports_scaled_encoding)
    field() << " logscale=" << log2(getScale());
  if (traits.supports_gpu) {
    pair<DeviceType, int> device = getCurrentDevice();
    field() << " current device=" << (device.first == DEVICE_CPU ? "CPU" : "GPU") << device.second;
  }
  if (verbosity == VERBOSITY_LOW) {
    out << endl;
    return;
  }
  vector<complex<double>> values = he.getEncoder()->decodeComplex(*this);
  double m = 0;
  for (const complex<double>& v : values)
    m = max(m, abs(v));
  if (traits.supports_scaled_encoding)
    field() << " bit usage=" << log2(m * getScale());
  field() << " max value=" << m << endl;
  PrintUtils::printComplexArray(out, values);
  out << endl;
}

} // namespace ulvarix
