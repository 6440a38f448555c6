// CSV input: numeric matrices, statistics tables and encrypted database tables.
#include <sstream>

#include "FuzzSupport.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "db/Table.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // An empty input gives -1, so no reader runs. Otherwise the first byte modulo 3 decides: 5 leads
  // to the table. selector comes before bytesOf because it moves data and size past that byte.
  const int which = selector(data, size, 3);
  const std::string bytes = bytesOf(data, size);
  ignoringRefusals([&] {
    std::istringstream in(bytes);
    if (which == 0)
      TextIoUtils::readMatrixFromCsvStream(in, true);
    else if (which == 1)
      AnalysisDataPlain plain(in, true);
    else if (which == 2)
      Table table(mockupContext(), in, false, true);
  });
  return 0;
}
