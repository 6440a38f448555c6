#ifndef ULVARIX_TESTS_SUPPORT_PASSCOUNTINGSEALCONTEXT_H_
#define ULVARIX_TESTS_SUPPORT_PASSCOUNTINGSEALCONTEXT_H_

#include <memory>

#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"

namespace ulvarix {

/// The real back end, counting the passes its bootstraps run (a packed real pair counts once per pass).
class PassCountingSealContext : public SealCkksContext
{
public:
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
      override
  {
    evaluator = std::make_shared<SealBootstrapEvaluator>(*this, config);
    return evaluator;
  }
  long long passesRun() const { return evaluator == nullptr ? 0 : evaluator->getPassesRun(); }

private:
  mutable std::shared_ptr<SealBootstrapEvaluator> evaluator;
};

} // namespace ulvarix

#endif
