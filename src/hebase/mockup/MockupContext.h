#ifndef ULVARIX_HEBASE_MOCKUP_MOCKUPCONTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_MOCKUPCONTEXT_H_

#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hebase/mockup/TrackingContext.h"

namespace ulvarix {

/// Simulation context whose ciphertexts hold their slot values in the clear
/// and imitate CKKS arithmetic; optionally watches the largest magnitudes
/// reached per chain index and entering bootstrapping.
class MockupContext : public TrackingContext
{
public:
  MockupContext();
  ~MockupContext() override = default;

  void saveImpl(std::ostream& out, const PublicFunctions& publicFunctions) const override;
  void loadImpl(std::istream& in) override;
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  // The bootstrap's chain indexes as SEAL_CKKS plans them for the same requirement, so that a dry run
  // bootstraps from and to the chain indexes a real run would.
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override;
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  // Each call makes a new factory of the mockup protocol objects.
  std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() override;
  std::shared_ptr<const MultiPartyUtils> getMultiPartyUtils() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override;
  bool hasSecretKey() const override { return secretKeyPresent; }
  int getSecurityLevel() const override { return 0; }
  void printSignature(std::ostream& out) const override;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain) override;
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  std::string getSignature() const override;
  std::vector<double> getMaxAllowedValues() const override;
  double getMaxAllowedBsValue() const override;
  std::shared_ptr<HeContext> clone() const override;
  double getAccurateScale(int chainIndex) const override;
  bool publicFunctionsSupported(const PublicFunctions& publicFunctions) const override { return true; }
  void imitateTraits(const HeTraits& traits) override;

  void setSupportsChainIndices(bool b);

  void setMaxAllowedValues(const std::vector<double>& maxValues);
  void setMaxAllowedBsValue(double value);
  void updateSeenValues(const std::vector<std::complex<long double>>& values, int chainIndex) const;
  void updateBsSeenValues(const AbstractCiphertext& c) const;
  std::vector<double> getMaxValuesSeen() const;
  double getHighestSeenToMaxRatio() const;
  double getHighestBsSeenToMaxRatio() const;
  void clearMaxValuesSeen();

private:
  void discardLoadedSecretKey() override { secretKeyPresent = false; }
  bool secretKeyPresent = false;
  bool supportsChainIndices = true;
  std::vector<uint64_t> modulusChain;
  bool trackingMaxValues = false;
  std::vector<double> maxAllowedValues;
  // Updated by const value-producing operations of the ciphertexts.
  mutable std::vector<double> maxValuesSeen;
  bool trackingMaxBsValues = false;
  double maxAllowedBsValue = -1.0;
  mutable double maxBsValueSeen = -1.0;
  // Mockup operations may run on several threads at once (the circuit
  // engine's workers); the watch is updated under this lock.
  mutable std::mutex watchMutex;
};

} // namespace ulvarix

#endif
