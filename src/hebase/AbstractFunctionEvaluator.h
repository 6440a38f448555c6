#ifndef ULVARIX_HEBASE_ABSTRACTFUNCTIONEVALUATOR_H
#define ULVARIX_HEBASE_ABSTRACTFUNCTIONEVALUATOR_H

#include <memory>
#include <vector>

namespace ulvarix {

class HeContext;
class AbstractCiphertext;

// Natively evaluated functions. No back end provides any, so both operations fail.
class AbstractFunctionEvaluator
{
public:
  explicit AbstractFunctionEvaluator(const HeContext& he) {}
  virtual ~AbstractFunctionEvaluator() = default;

  virtual void powerInPlace(AbstractCiphertext& c, int exponent) const;
  virtual void totalProduct(AbstractCiphertext& result,
                            const std::vector<std::shared_ptr<AbstractCiphertext>>& factors) const;
};

} // namespace ulvarix

#endif
