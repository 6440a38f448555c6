// Encrypted fields (with nested masks) and tables.
#include "FuzzSupport.h"
#include "db/Field.h"
#include "db/Table.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

// Fields and tables do not promise yet that a refused load leaves the target unchanged: not checked here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const int which = selector(data, size, 2);
  const std::string bytes = bytesOf(data, size);
  if (which == 0) {
    Field field(mockupContext());
    loadInto(field, bytes, false);
  } else if (which == 1) {
    Table table(mockupContext());
    loadInto(table, bytes, false);
  }
  return 0;
}
