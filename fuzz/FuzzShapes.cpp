// Tile-tensor shapes and their dims.
#include "FuzzSupport.h"
#include "math/TTDim.h"
#include "math/TTShape.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const int which = selector(data, size, 2);
  const std::string bytes = bytesOf(data, size);
  if (which == 0) {
    // Both branches start from a filled-in target, so loadInto can notice when a refused load has
    // altered these values.
    TTShape shape({2, 4});
    loadInto(shape, bytes);
  } else if (which == 1) {
    TTDim dim(3, 4);
    loadInto(dim, bytes);
  }
  return 0;
}
