// The primitive readers every binary loader is built from.
#include <sstream>
#include <string>

#include "hebase/utils/BinIoUtils.h"

// Treats the input as a little program: the low three bits of each 16-bit value pick a reader,
// which then consumes what follows in the same stream. This repeats until the stream stops being
// good or a reader throws. A std::exception counts as a refusal and ends the run normally.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    while (in.good()) {
      switch (ulvarix::BinIoUtils::readInt16(in) & 7) {
      case 0: ulvarix::BinIoUtils::readString(in, -1); break;
      case 1: ulvarix::BinIoUtils::readDoubleVector(in, 1 << 30); break;
      case 2: ulvarix::BinIoUtils::readComplexVector(in, 1 << 30); break;
      case 3: ulvarix::BinIoUtils::readInt32Vector(in, 1 << 30); break;
      case 4: ulvarix::BinIoUtils::readUint64Vector(in, 1 << 30); break;
      case 5: ulvarix::BinIoUtils::readStringVector(in, 1 << 20, 1 << 10); break;
      case 6: ulvarix::BinIoUtils::readOptionalDimInt(in); break;
      default: ulvarix::BinIoUtils::readInt32Checked(in, -5, 5); break;
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
