#ifndef ULVARIX_HEBASE_MOCKUP_DEBUGCONTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_DEBUGCONTEXT_H_

#include "hebase/HeContext.h"

#include <optional>
#include <utility>

namespace ulvarix {

// Runs every computation on two contexts side by side and compares the two results slot by slot after
// each ciphertext operation (see DebugCiphertext). The first context is the primary one: the debug context
// answers with its values and copies its traits. Both contexts must have the same slot count and outlive
// the debug context.
class DebugContext : public HeContext
{
public:
  // Over two initialised contexts the debug context is initialised too; over two uninitialised ones, init
  // initialises all three. A negative threshold switches the comparison off.
  DebugContext(HeContext& h1, HeContext& h2, double diffThreshold, bool verbose);
  ~DebugContext() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  void saveImpl(std::ostream& out, const PublicFunctions& publicFunctions) const override;
  void loadImpl(std::istream& in) override;
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;

  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  void printSignature(std::ostream& out) const override;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;
  void setDefaultDevice(DeviceType type, int deviceId = 0, bool hybridUtilization = false) override;
  double getDefaultScale() const override;
  void setDefaultScale(double scale) override;

  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  std::string getSignature() const override;
  std::vector<double> getMaxAllowedValues() const override;
  double getMaxAllowedValueByRange(int higherChainIndex, int lowerChainIndex) const override;
  double getMaxAllowedValue(int chainIndex) const override;
  double getMaxAllowedBsValue() const override;
  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override;
  int getMinSupportedNumSlots() const override;
  int getMaxSupportedNumSlots() const override;
  bool publicFunctionsSupported(const PublicFunctions& publicFunctions) const override;

  HeContext& getFirstContext() const { return h1; }
  HeContext& getSecondContext() const { return h2; }
  double getDiffThreshold() const { return diffThreshold; }
  void setDiffThreshold(double threshold) { diffThreshold = threshold; }
  bool isVerbose() const { return verbose; }

private:
  HeContext& h1;
  HeContext& h2;
  double diffThreshold;
  bool verbose;
  // Set while only this context's own part is initialised, so that nothing reaches the two halves.
  bool ownPartOnly = false;
  // The halves' settings before a load that loaded both, while its checksum is yet to be verified: a refusal then
  // undoes both halves too.
  std::optional<std::pair<SettingsBeforeLoad, SettingsBeforeLoad>> halvesLoaded;

  void discardFailedLoad() override;

  void initOwnPart(const HeConfigRequirement& req);
};

} // namespace ulvarix

#endif
