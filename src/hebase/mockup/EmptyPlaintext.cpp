/*
 * Keeps a plaintext's chain index between 0 and the context's top index and reports each accepted
 * index to the context; without explicit chain indices the setter does nothing.
 */
#include "hebase/mockup/EmptyPlaintext.h"

#include <stdexcept>

#include "hebase/mockup/EmptyContext.h"

namespace ulvarix {

EmptyPlaintext::EmptyPlaintext(const EmptyContext& context) : TrackingPlaintext(context), emptyContext(context) {}

std::shared_ptr<AbstractPlaintext> EmptyPlaintext::doClone() const { return std::make_shared<EmptyPlaintext>(*this); }

void EmptyPlaintext::setChainIndex(int ci)
{
  if (!emptyContext.getTraits().supports_explicit_chain_indices)
    return;
  if (ci < 0 || ci > emptyContext.getTopChainIndex())
    throw std::invalid_argument("Given chain index is out of range");
  // Runs before the assignment, so an exception here leaves the old chain index in place.
  emptyContext.checkAbort(ci);
  chainIndex = ci;
  emptyContext.addChainIndex(ci);
}

} // namespace ulvarix
