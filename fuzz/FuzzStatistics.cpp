// Saved statistics outputs (nested bundles included).
#include <sstream>

#include "FuzzSupport.h"
#include "ai/statistic/StatisticOutput.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string bytes = bytesOf(data, size);
  ignoringRefusals([&] {
    std::istringstream in(bytes);
    std::ostringstream out;
    // Works on a newly returned object, so only the save after an accepted load is exercised, with
    // no unchanged-target check.
    loadStatisticOutput(mockupContext(), in)->save(out);
  });
  return 0;
}
