// Encrypted fields (with nested masks) and tables.
#include "FuzzSupport.h"
#include "db/Field.h"
#include "db/Table.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const int which = selector(data, size, 2);
  const std::string bytes = bytesOf(data, size);
  if (which == 0) {
    Field field(mockupContext());
    loadInto(field, bytes);
  } else if (which == 1) {
    Table table(mockupContext());
    loadInto(table, bytes);
  }
  return 0;
}
