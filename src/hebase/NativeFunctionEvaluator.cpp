/*
 * Offers the function evaluator supplied by the context to callers that work with tiles. Each
 * method unwraps the tiles into their underlying ciphertexts and forwards the call, so the outcome
 * is written into the given tile's own ciphertext.
 */
#include "hebase/NativeFunctionEvaluator.h"

#include "hebase/AbstractFunctionEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"

namespace ulvarix {

NativeFunctionEvaluator::NativeFunctionEvaluator(HeContext& he) : impl(he.getFunctionEvaluator()) {}

void NativeFunctionEvaluator::powerInPlace(CTile& tile, int power) const
{
  impl->powerInPlace(tile.getImpl(), power);
}

void NativeFunctionEvaluator::totalProduct(CTile& result, const std::vector<CTile>& multiplicands) const
{
  // The tiles' own ciphertexts, shared rather than copied.
  std::vector<std::shared_ptr<AbstractCiphertext>> factors;
  factors.reserve(multiplicands.size());
  for (const CTile& t : multiplicands)
    factors.push_back(t.getImplPtr());
  // An empty list of multiplicands is passed on as it is; its handling is left to the
  // implementation.
  impl->totalProduct(result.getImpl(), factors);
}

} // namespace ulvarix
