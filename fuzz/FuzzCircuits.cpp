// Recorded circuits, their schedules and leveled raw values.
#include <sstream>

#include "FuzzSupport.h"
#include "circuit/Circuit.h"
#include "circuit/Schedule.h"
#include "circuit/Types.h"

using namespace ulvarix;
using namespace ulvarix::circuit;
using namespace ulvarix::fuzz;

// Lets a selector drawn from the input choose between a Circuit, a Schedule and LeveledRawValues,
// then loads the bytes into a newly constructed object, so that no input loads over an earlier
// one's object.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const int which = selector(data, size, 3);
  const std::string bytes = bytesOf(data, size);
  if (which == 0) {
    Circuit circuit;
    loadInto(circuit, bytes);
  } else if (which == 1) {
    Schedule schedule;
    loadInto(schedule, bytes);
  } else if (which == 2) {
    LeveledRawValues values;
    loadInto(values, bytes);
  }
  return 0;
}
