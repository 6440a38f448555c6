// Ciphertext and plaintext tile tensors (lazily encoded ones included) of both back ends.
#include "FuzzSupport.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

// Tile tensors do not promise yet that a refused load leaves the target unchanged: not checked here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const int which = selector(data, size, 4);
  const std::string bytes = bytesOf(data, size);
  const HeContext& he = which % 2 == 0 ? mockupContext() : sealContext();
  if (which < 2) {
    CTileTensor tensor(he);
    loadInto(tensor, bytes, false);
  } else if (which >= 2) {
    PTileTensor tensor(he);
    loadInto(tensor, bytes, false);
  }
  return 0;
}
