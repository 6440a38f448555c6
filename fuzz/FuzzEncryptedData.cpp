// Encrypted batches as a model's client sends them.
#include "FuzzSupport.h"
#include "math/EncryptedData.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const int which = selector(data, size, 2);
  const HeContext& he = which == 0 ? mockupContext() : sealContext();
  EncryptedData loaded(he);
  loadInto(loaded, bytesOf(data, size));
  return 0;
}
