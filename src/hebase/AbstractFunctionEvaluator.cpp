/*
 * Makes both native function operations throw std::runtime_error before they touch their
 * arguments, so a caller's ciphertexts are unchanged after the failure.
 */
#include "hebase/AbstractFunctionEvaluator.h"

#include <stdexcept>

namespace ulvarix {

void AbstractFunctionEvaluator::powerInPlace(AbstractCiphertext& c, int exponent) const
{
  throw std::runtime_error("not implemented");
}

void AbstractFunctionEvaluator::totalProduct(AbstractCiphertext& result,
                                             const std::vector<std::shared_ptr<AbstractCiphertext>>& factors) const
{
  throw std::runtime_error("not implemented");
}

} // namespace ulvarix
