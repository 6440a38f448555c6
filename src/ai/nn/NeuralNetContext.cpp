/*
 * Guards access to the borrowed circuit and profile pointers by asserting that each was set before
 * dereferencing.
 */
#include "ai/nn/NeuralNetContext.h"

#include "hebase/utils/Assert.h"

namespace ulvarix {

TensorCircuit& NeuralNetContext::getTensorCircuit() const
{
  always_assert(tensorCircuit != NULL);
  return *tensorCircuit;
}

const HeProfile& NeuralNetContext::getProfile() const
{
  always_assert(profile != NULL);
  return *profile;
}

} // namespace ulvarix
