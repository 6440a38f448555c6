// Ciphertext and plaintext tiles of the simulation and the real back end.
#include "FuzzSupport.h"
#include "hebase/CTile.h"
#include "hebase/PTile.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const int which = selector(data, size, 4);
  const std::string bytes = bytesOf(data, size);
  const HeContext& he = which % 2 == 0 ? mockupContext() : sealContext();
  if (which < 2) {
    CTile tile(he);
    loadInto(tile, bytes);
  } else if (which >= 2) {
    PTile tile(he);
    loadInto(tile, bytes);
  }
  return 0;
}
