/*
 * Finds the lowest free slot in a partly filled dimension mapping, and throws when none is left,
 * as with an empty mapping.
 */
#include "ai/tc/NeuralNetUtils.h"

#include <stdexcept>

using namespace std;

namespace ulvarix {

int NeuralNetUtils::getFirstUnmappedLocation(const vector<optional<int>>& mapping)
{
  for (size_t i = 0; i < mapping.size(); ++i)
    if (!mapping[i].has_value())
      return static_cast<int>(i);
  throw runtime_error("Internal: NeuralNetUtils: no unmapped dimensions left");
}

} // namespace ulvarix
