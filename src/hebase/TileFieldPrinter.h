#ifndef ULVARIX_HEBASE_TILEFIELDPRINTER_H_
#define ULVARIX_HEBASE_TILEFIELDPRINTER_H_

#include <complex>
#include <ostream>
#include <utility>
#include <vector>

#include "hebase/DeviceType.h"

namespace ulvarix {

struct HeTraits;

/// Writes the comma-separated fields that follow a tile's title in a debug print.
class TileFieldPrinter
{
public:
  TileFieldPrinter(std::ostream& out, const HeTraits& traits) : out(out), traits(traits) {}

  /// The stream, after a comma unless this is the first field.
  std::ostream& field();
  /// The chain index, log scale and device, each where the back end supports it.
  void printLayout(int chainIndex, double scale, std::pair<DeviceType, int> device);
  /// The bit usage where the back end scales, and returns the largest magnitude of the values.
  double printBitUsage(const std::vector<std::complex<double>>& values, double scale);

private:
  std::ostream& out;
  const HeTraits& traits;
  bool first = true;
};

} // namespace ulvarix

#endif
