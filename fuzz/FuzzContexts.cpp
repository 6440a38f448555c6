// Saved contexts of every back end, and secret keys loaded into a context.
#include <sstream>

#include "FuzzSupport.h"
#include "hebase/utils/LoadUtils.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const int which = selector(data, size, 2);
  const std::string bytes = bytesOf(data, size);
  ignoringRefusals([&] {
    std::istringstream in(bytes);
    if (which == 0) {
      std::shared_ptr<HeContext> he = loadHeContext(in);
      std::ostringstream out;
      he->save(out);
    } else if (which == 1) {
      // Into a context of its own: an accepted key must not change the shared one.
      loadHeContextFromFile(contextPath("seal.ctx"))->loadSecretKey(in);
    }
  });
  return 0;
}
