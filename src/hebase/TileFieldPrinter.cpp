/*
 * Prints the optional fields of a tile's debug line, with the back end's traits deciding which
 * appear; each goes through field(), whose first flag keeps the commas right whichever fields are
 * left out.
 */
#include "hebase/TileFieldPrinter.h"

#include <algorithm>
#include <cmath>

#include "hebase/HeTraits.h"

namespace ulvarix {

std::ostream& TileFieldPrinter::field()
{
  if (!first)
    out << ",";
  first = false;
  return out;
}

void TileFieldPrinter::printLayout(int chainIndex, double scale, std::pair<DeviceType, int> device)
{
  if (traits.supports_explicit_chain_indices)
    field() << " CI=" << chainIndex;
  if (traits.supports_scaled_encoding)
    field() << " logscale=" << std::log2(scale);
  if (traits.supports_gpu)
    field() << " current device=" << (device.first == DEVICE_CPU ? "CPU" : "GPU") << device.second;
}

double TileFieldPrinter::printBitUsage(const std::vector<std::complex<double>>& values, double scale)
{
  double m = 0;
  for (const std::complex<double>& v : values)
    m = std::max(m, std::abs(v));
  // For a largest magnitude of 4 and a scale of 2^40 this prints 42; with no values, or only
  // zeroes, m stays 0 and the logarithm is minus infinity.
  if (traits.supports_scaled_encoding)
    field() << " bit usage=" << std::log2(m * scale);
  return m;
}

} // namespace ulvarix
