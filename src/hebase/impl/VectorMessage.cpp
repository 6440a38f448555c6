#include "hebase/impl/VectorMessage.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"

using namespace std;

namespace ulvarix {

// The check reads as the condition it states.
#pragma GCC diagnostic ignored "-Wsign-compare"

void VectorMessage::set(const vector<complex<double>>& vals)
{
  always_assert(vals.size() <= he.slotCount());
  values = vals;
}

} // namespace ulvarix
