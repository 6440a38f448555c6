#ifndef ULVARIX_HEBASE_NATIVEFUNCTIONEVALUATOR_H
#define ULVARIX_HEBASE_NATIVEFUNCTIONEVALUATOR_H

#include <memory>
#include <vector>

namespace ulvarix {

class AbstractFunctionEvaluator;
class CTile;
class HeContext;

// Integer powers and products of many ciphertexts, for back ends that compute them natively.
class NativeFunctionEvaluator
{
public:
  explicit NativeFunctionEvaluator(HeContext& he);

  void powerInPlace(CTile& tile, int power) const;
  // The product of all multiplicands into result.
  void totalProduct(CTile& result, const std::vector<CTile>& multiplicands) const;

private:
  std::shared_ptr<AbstractFunctionEvaluator> impl;
};

} // namespace ulvarix

#endif
