// Saved encrypted models of every kind (networks included) and their input/output encoders.
#include <sstream>

#include "FuzzSupport.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelLoaders.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const int which = selector(data, size, 2);
  const std::string bytes = bytesOf(data, size);
  ignoringRefusals([&] {
    std::istringstream in(bytes);
    if (which == 0) {
      std::ostringstream out;
      // The loader returns a new object, so there is no target to compare after a refusal. Saving
      // it exercises the accepted result, and an exception from save is swallowed by the same
      // guard.
      loadHeModel(mockupContext(), in)->save(out);
    } else if (which == 1) {
      std::ostringstream out;
      loadIoEncoder(mockupContext(), in)->save(out);
    }
  });
  return 0;
}
