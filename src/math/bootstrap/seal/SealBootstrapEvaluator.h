#ifndef ULVARIX_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H
#define ULVARIX_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H

#include <cstdint>
#include <memory>
#include <utility>

#include "hebase/Encoder.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace ulvarix {

class SealBootstrapUtils;

// CKKS bootstrapping: drop to chain index 0, raise the modulus, move coefficients to slots, reduce every
// slot modulo the first prime and move the slots back to the coefficients.
class SealBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  SealBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  ~SealBootstrapEvaluator() override;

  void bootstrap(CTile& c) const override;
  // Two tiles of real values; either both are bootstrapped or neither changes.
  void bootstrapReal(CTile& c1, CTile& c2) const override;
  // Stages 3 to 5 only, on a tile already at the encoding chain index.
  void bootstrapMockup(CTile& c) const override;

  void dropChainIndexTo0(CTile& c) const;
  void remod(CTile& c) const;
  std::pair<CTile, CTile> coef2slot(CTile& c) const;
  void mod(CTile& c) const;
  void modComplex(CTile& c0, CTile& c1) const;
  void modByMockSin(CTile& c) const;
  void modByMockMod(CTile& c) const;
  void slot2coef(CTile& c) const;
  void slot2coefComplex(CTile& c0, CTile& c1) const;
  void internalBootstrapReal(CTile& c) const;
  void internalBootstrapComplex(CTile& c) const;
  void bootstrapDuplicateReals(CTile& c) const;

  const BootstrapConfig& getConfig() const { return config; }
  const SealBootstrapUtils& getUtils() const { return *utils; }

private:
  BootstrapConfig config;
  std::unique_ptr<SealBootstrapUtils> utils;
  Encoder encoder;
  int slots;
  uint64_t firstMod;
};

} // namespace ulvarix

#endif
