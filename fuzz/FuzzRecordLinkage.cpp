// Record-linkage packages as the parties exchange them.
#include "FuzzSupport.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"

using namespace ulvarix;
using namespace ulvarix::er;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // Built once per process and kept, so the rule outlives each package that is constructed from it
  // in later runs.
  static const RecordLinkageRule rule{RecordLinkageConfig()};
  RecordLinkagePackage package(rule);
  loadInto(package, bytesOf(data, size));
  return 0;
}
