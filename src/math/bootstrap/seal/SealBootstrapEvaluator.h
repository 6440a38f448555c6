#ifndef ULVARIX_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H
#define ULVARIX_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H

#include <atomic>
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
  // Values the library knows to lie in |x| < 2^boundBits: one pass where that bound leaves room under q0.
  void bootstrapBounded(CTile& c, int boundBits) const override;
  void bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const override;
  int passCount(int boundBits) const override;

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
  // Runs through the stages (a packed pair of real tiles counts once) since construction.
  long long getPassesRun() const { return passesRun.load(); }
  const SealBootstrapUtils& getUtils() const { return *utils; }

private:
  // The bound a call covers: 2^boundBits, or the declared one for -1 and anything at or above it.
  double boundOf(int boundBits) const;
  // The first pass's scale-down for values within the bound; 0: one pass.
  int shiftBitsFor(double bound) const;
  bool inOnePass(double bound) const;
  void bootstrapWithin(CTile& c, double bound) const;
  void bootstrapRealWithin(CTile& c1, CTile& c2, double bound) const;
  // One pass lifted by 2^liftBits, the result brought back to the values by an integral factor.
  void bootstrapInOnePass(CTile& c, int liftBits, bool complexPath) const;
  int boostBits() const;
  void bootstrapInTwoPasses(CTile& c, double bound, bool complexData) const;
  // Stages 2 to 5 on a tile at chain index 0 lifted by 2^liftBits: the result holds its value (its real
  // part for real data) times 2^(liftBits + returned bits) / inputBoost. Real data with no lift doubles its
  // value (1 returned) where mayDouble allows, else runs the complex path. Complex data keeps the high
  // coefficients whatever the configuration.
  int runStages(CTile& c, int liftBits, bool complexData, bool mayDouble = false) const;
  // Where real data's imaginary part can be neither dropped nor kept: refuses it when the secret key shows one.
  void refuseImaginaryParts(const CTile& c) const;
  // Two real tiles at chain index 0 through one complex bootstrap, lifted by 2^liftBits (at least 1): the
  // results hold their values times 2^(liftBits + restoreBits) / inputBoost.
  void runPair(CTile& c1, CTile& c2, int liftBits, int restoreBits = 0) const;
  void scaleIntoRange(CTile& c, int shiftBits) const;
  CTile residualAtChainIndex0(const CTile& input, const CTile& approximation) const;
  // The largest bound a bootstrap from chain index 0 holds, for real data or for data with an imaginary part:
  // with no level there to scale the input down, its coefficients must stay 2^9 below q0 at the data scale.
  double chainIndex0Bound(bool complexData) const;
  // Refuses, from public facts alone (the chain index, the bound the call covers, the tile's complex mark), an
  // input at chain index 0 whose bound that index cannot bootstrap: values past it would come back wrong.
  void checkChainIndex0Bound(const CTile& c, double bound) const;
  // Raises where the secret key shows an input the bootstrap cannot hold: a slot at or beyond the bound, or,
  // for two passes from chain index 0, a coefficient too large for the lift-free first pass.
  void checkInputRange(const CTile& c, double bound, bool twoPasses) const;
  // Refuses, saying what to do, an input off the context's scale table, which the transforms cannot read.
  void checkInputScale(const CTile& c) const;
  // Whether c takes the complex path: marked complex, or, with the secret key, seen to have an imaginary
  // part. Refuses complex data that the configuration cannot bootstrap.
  bool holdsComplexData(const CTile& c) const;

  BootstrapConfig config;
  std::unique_ptr<SealBootstrapUtils> utils;
  Encoder encoder;
  int slots;
  uint64_t firstMod;
  mutable std::atomic<long long> passesRun{0};
};

} // namespace ulvarix

#endif
