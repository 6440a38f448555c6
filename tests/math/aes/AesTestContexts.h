#ifndef ULVARIX_TESTS_MATH_AES_AESTESTCONTEXTS_H_
#define ULVARIX_TESTS_MATH_AES_AESTESTCONTEXTS_H_

// Bootstrappable mockup contexts for the AES tests: values in the clear, CKKS-like chain indexes.

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../../hebase/SimContexts.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"
#include "support/PassCountingSealContext.h"

namespace ulvarix {
namespace aestest {

/// A mockup context that bootstraps from minCi up to targetCi; automatic bootstrapping on request.
inline std::shared_ptr<MockupContext> bootstrappable(int slots, int minCi, int targetCi, bool automatic,
                                                     int fractionalBits = 42)
{
  HeConfigRequirement req = sim::requirement(slots, targetCi + 2, true, minCi);
  req.fractionalPartPrecision = fractionalBits;
  req.automaticBootstrapping = automatic;
  req.bootstrapConfig->targetChainIndex = targetCi;
  return sim::mockup(req);
}

using PassCountingSealContext = ulvarix::PassCountingSealContext;

/// A mockup context that sorts its bootstraps by the range they cover. The mockup holds the values in the clear,
/// so a bounded bootstrap is checked against its bound, and a bootstrap over the declared range of a tile whose
/// values all lie in |x| < 2 (bits, or a difference of bits) is counted apart: it is the one a bits' bound would
/// have run in fewer passes.
class BoundWatchingContext : public MockupContext
{
public:
  struct Counts
  {
    std::atomic<long long> bounded{0};
    std::atomic<long long> boundedOutside{0};
    std::atomic<long long> declaredOnBits{0};
    std::atomic<long long> declaredOther{0};
  };

  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
      override
  {
    return std::make_shared<Evaluator>(*this, config, counts);
  }
  const Counts& getCounts() const { return counts; }

private:
  class Evaluator : public MockupBootstrapEvaluator
  {
  public:
    Evaluator(const MockupContext& he, const BootstrapConfig& config, Counts& counts)
        : MockupBootstrapEvaluator(he, config), counts(counts)
    {
    }
    void bootstrap(CTile& c) const override { bootstrapBounded(c, -1); }
    void bootstrapReal(CTile& c1, CTile& c2) const override { bootstrapRealBounded(c1, c2, -1); }
    void bootstrapBounded(CTile& c, int boundBits) const override
    {
      watch(c, boundBits);
      MockupBootstrapEvaluator::bootstrapBounded(c, boundBits);
    }
    void bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const override
    {
      watch(c1, boundBits);
      watch(c2, boundBits);
      MockupBootstrapEvaluator::bootstrapRealBounded(c1, c2, boundBits);
    }

  private:
    // -1 is the declared range.
    void watch(const CTile& c, int boundBits) const
    {
      const double m = maxAbs(c);
      if (boundBits < 0) {
        ++(m < 2 ? counts.declaredOnBits : counts.declaredOther);
        return;
      }
      ++counts.bounded;
      if (!(m < std::ldexp(1.0, boundBits)))
        ++counts.boundedOutside;
    }
    double maxAbs(const CTile& c) const
    {
      double m = 0;
      for (double x : Encoder(getHeContext()).decryptDecodeDouble(c))
        m = std::max(m, std::abs(x));
      return m;
    }
    Counts& counts;
  };

  mutable Counts counts;
};

/// A watching context that bootstraps from minCi up to targetCi, in automatic mode.
inline std::shared_ptr<BoundWatchingContext> watching(int slots, int minCi, int targetCi)
{
  HeConfigRequirement req = sim::requirement(slots, targetCi + 2, true, minCi);
  req.bootstrapConfig->targetChainIndex = targetCi;
  auto he = std::make_shared<BoundWatchingContext>();
  he->init(req);
  return he;
}

inline std::vector<uint8_t> hex(const std::string& s)
{
  std::vector<uint8_t> res;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    res.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return res;
}

} // namespace aestest
} // namespace ulvarix

#endif
