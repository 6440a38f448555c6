#ifndef ULVARIX_HEBASE_MOCKUP_EMPTYCONTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_EMPTYCONTEXT_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "hebase/mockup/TrackingContext.h"

namespace ulvarix {

/// Data-free simulation context: ciphertexts and plaintexts carry only a
/// chain index and a device, while every operation is counted. A dry run
/// that sinks to the abort mark raises the context's abort flag.
class EmptyContext : public TrackingContext
{
public:
  EmptyContext();
  ~EmptyContext() override = default;

  void saveImpl(std::ostream& out, const PublicFunctions& publicFunctions) const override;
  void loadImpl(std::istream& in) override;
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override;
  bool hasSecretKey() const override { return true; }
  int getSecurityLevel() const override { return 0; }
  void printSignature(std::ostream& out) const override;
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  std::string getSignature() const override;
  bool publicFunctionsSupported(const PublicFunctions& publicFunctions) const override { return true; }
  void imitateTraits(const HeTraits& traits) override;

  void setSupportsChainIndices(bool b);

  void setChainIndexOffset(int offset) { chainIndexOffset = offset; }
  int getChainIndexOffset() const { return chainIndexOffset; }

  void setChainIndexToAbort(int chainIndex);
  int getChainIndexToAbort() const { return chainIndexToAbort; }
  /// Places the abort mark 50 chain indexes below the top, unless the
  /// requirement bootstraps automatically.
  void enableAbort();
  void followAbortBehaviour(const HeContext& other);

  /// Raises the abort flag when chainIndex is at or below the abort mark.
  void checkAbort(int chainIndex) const;

  /// Ciphertexts holding a value now, and the most held at once since reset: what a run holds in flight beside
  /// what it was given. Shared with the ciphertexts, which may outlive the context.
  struct CiphertextCount
  {
    std::atomic<int64_t> live{0};
    std::atomic<int64_t> peak{0};
    void assigned();
    void released() { --live; }
    void resetPeak() { peak.store(live.load()); }
  };
  const std::shared_ptr<CiphertextCount>& getCiphertextCount() const { return ciphertextCount; }

private:
  bool supportsChainIndices = true;
  int chainIndexOffset = 0;
  int chainIndexToAbort = -1;
  std::shared_ptr<CiphertextCount> ciphertextCount = std::make_shared<CiphertextCount>();
};

} // namespace ulvarix

#endif
