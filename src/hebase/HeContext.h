#ifndef ULVARIX_HEBASE_HECONTEXT_H
#define ULVARIX_HEBASE_HECONTEXT_H

#include "hebase/DeviceType.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeLibraryNames.h"
#include "hebase/HeTraits.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/Printable.h"
#include "hebase/utils/Saveable.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ulvarix {

class AbstractCiphertext;
class AbstractPlaintext;
class AbstractMessage;
class AbstractEncoder;
class AbstractFunctionEvaluator;
class AbstractBitwiseEvaluator;
class AbstractBootstrapEvaluator;
class BootstrapEvaluator;
class MultiPartyUtils;

// The abstract encryption context. Created uninitialised, initialised once by init (or by loading), then used
// by every tile, encoder and algorithm. It must outlive every object made over it.
class HeContext : public Printable
{
public:
  HeContext() = default;
  ~HeContext() override;
  HeContext(const HeContext&) = delete;
  HeContext& operator=(const HeContext&) = delete;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  // Writes the common part of a saved context; back ends write their keys after it.
  virtual void saveImpl(std::ostream& out, const PublicFunctions& publicFunctions) const;
  // Reads the common part; back ends read their keys after it.
  virtual void loadImpl(std::istream& in);

  // The common initialisation; back ends call it first.
  virtual void init(const HeConfigRequirement& req);
  /// The requirement inputs packed generically are encrypted under: light for the smallest slots of depth 10, else
  /// the most slots (bootstrappable where the back end can), both as at 128 bits. securityLevel 0 gives the same
  /// context insecure, for tests; a higher level, the context chosen the same way at it (std::invalid_argument where
  /// none is feasible).
  virtual HeConfigRequirement getConfigRequirementForGenericPacking(bool light, int securityLevel = 128) const;
  virtual bool isConfigRequirementFeasible(const HeConfigRequirement& req) const = 0;
  virtual HeConfigRequirement getActualConfigRequirement(const HeConfigRequirement& req) const;
  virtual int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const;
  virtual int getBestFeasibleMulDepth(const HeConfigRequirement& req) const;
  virtual int getMinFeasibleNumSlots(const HeConfigRequirement& req) const;

  virtual std::shared_ptr<AbstractCiphertext> createAbstractCipher() const = 0;
  virtual std::shared_ptr<AbstractPlaintext> createAbstractPlain() const = 0;
  virtual std::shared_ptr<AbstractMessage> createAbstractMessage() const;
  virtual std::shared_ptr<AbstractEncoder> getEncoder() const = 0;
  virtual std::shared_ptr<AbstractFunctionEvaluator> getFunctionEvaluator();
  virtual std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator() const;
  virtual std::shared_ptr<MultiPartyUtils> getMultiPartyUtils();
  virtual std::shared_ptr<const MultiPartyUtils> getMultiPartyUtils() const;
  virtual std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const;

  virtual bool hasSecretKey() const = 0;
  virtual int slotCount() const = 0;
  virtual int getTopChainIndex() const = 0;
  virtual int getSecurityLevel() const = 0;
  virtual void printSignature(std::ostream& out) const;
  virtual std::shared_ptr<std::vector<uint64_t>> getModulusChain() const;
  virtual void setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& modulusChain);
  virtual void saveSecretKey(std::ostream& out, bool seedOnly = false);
  virtual void loadSecretKey(std::istream& in, bool seedOnly = false);

  virtual int getNumDevicesOfType(DeviceType type) const;
  virtual std::pair<DeviceType, int> getDefaultDevice() const { return defaultDevice; }
  virtual void setDefaultDevice(DeviceType type, int deviceId = 0, bool hybridUtilization = false);
  virtual double getDefaultScale() const { return defaultScale; }
  virtual void setDefaultScale(double scale) { defaultScale = scale; }

  virtual std::string getLibraryName() const = 0;
  virtual std::string getSchemeName() const = 0;
  virtual std::string getSignature() const { return getSchemeName(); }

  virtual std::map<std::string, long long> getEstimatedMeasures() const;
  /// The resident memory, in bytes, of a context of this kind initialised for req, reckoned from req alone; -1 where
  /// the back end has no such rule (the profile optimiser then prices a context by its cost table's saved sizes).
  virtual long double estimatedResidentBytes(const HeConfigRequirement&) const { return -1; }
  virtual std::vector<double> getMaxAllowedValues() const;
  // Largest allowed value over chain indexes lowerChainIndex..higherChainIndex-1.
  virtual double getMaxAllowedValueByRange(int higherChainIndex, int lowerChainIndex) const;
  virtual double getMaxAllowedValue(int chainIndex) const;
  virtual double getMaxAllowedBsValue() const;
  // A new uninitialised context of the same kind.
  virtual std::shared_ptr<HeContext> clone() const;
  virtual double getAccurateScale(int chainIndex) const;
  virtual int getMinChainIndexForBootstrapping() const;
  virtual int getChainIndexAfterBootstrapping() const;
  /// A bound of the error a bootstrap leaves in any value of the declared range, from the requirement alone
  /// (so a server without the key states it too); 0 for a context that does not bootstrap or states no bits.
  /// Complex values, whose real and imaginary parts each stay within the range, have a wider one.
  double getBootstrapErrorBound(bool complexData = false) const;
  virtual BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const;
  virtual int getMinSupportedNumSlots() const;
  virtual int getMaxSupportedNumSlots() const;
  virtual bool isRotationExist(int rotation) const;
  virtual bool publicFunctionsSupported(const PublicFunctions& publicFunctions) const = 0;
  virtual void assertSavePublicFunctionsSupported(const PublicFunctions& publicFunctions) const;
  virtual void genRotKeysFromHierarchicalKeys();

  // Registry of context prototypes, keyed by getContextFileHeaderCode().
  static bool internalRegisterContext(const HeContext* prototype);
  static bool isRegisteredHeContext(const std::string& name);
  static std::shared_ptr<HeContext> getRegisteredHeContext(const std::string& name);
  static std::shared_ptr<HeContext> create(const std::string& name, const HeConfigRequirement& req);
  // The first registered name of the list, uninitialised.
  static std::shared_ptr<HeContext> create(const std::vector<std::string>& prioritizedNames);
  static std::map<std::string, std::shared_ptr<const HeContext>>& getRegisteredHeContextMap();

  void initForGenericPacking(bool light);
  void validateInit() const;
  void validateNotInit() const;
  bool isInitialized() const { return initialized; }
  std::string getContextFileHeaderCode() const { return getLibraryName() + "_" + getSchemeName(); }
  int getContextId() const { return contextId; }
  /// Throws std::invalid_argument unless other is this context or one holding the same keys (the same id,
  /// as a context loaded from this one's bytes): values of two key sets combine into noise.
  void requireSameContext(const HeContext& other) const;
  const HeTraits& getTraits() const { return traits; }
  const HeConfigRequirement& getHeConfigRequirement() const { return heConfigRequirement; }
  const PublicFunctions& getPublicFunctions() const { return heConfigRequirement.publicFunctions; }
  bool isMultiParty() const { return heConfigRequirement.multiPartyConfig.has_value(); }
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }

  bool getBootstrappable() const { return heConfigRequirement.bootstrappable; }
  const BootstrapConfig& getBootstrapConfig() const;
  bool getAutomaticBootstrapping() const { return heConfigRequirement.automaticBootstrapping; }
  void setAutomaticBootstrapping(bool automaticBootstrapping);
  void initBootstrap();
  void initBootstrapEvaluator();
  BootstrapEvaluator& getBootstrapEvaluator() const;

  void raiseAbortFlag() const { abortFlag.store(true); }
  bool wasAbortFlagRaised() const { return abortFlag.load(); }

  void initRotateDependencyMapper(const std::vector<int>& steps);
  bool composeRotate(int rotation, std::vector<int>& steps) const;
  bool canComposeRotate(int rotation) const;

  // Persistence of the context (public keys, never the secret key) and of the secret key.
  std::streamoff save(std::ostream& out) const;
  std::streamoff save(std::ostream& out, const PublicFunctions& publicFunctions) const;
  std::streamoff saveToFile(const std::string& path) const;
  std::streamoff saveToFile(const std::string& path, const PublicFunctions& publicFunctions) const;
  void saveHeader(std::ostream& out) const;
  static void verifyHeader(const SaveableHeader& header);
  std::streamoff load(std::istream& in);
  std::streamoff loadFromFile(const std::string& path);
  void saveSecretKeyToFile(const std::string& path, bool seedOnly = false);
  void loadSecretKeyFromFile(const std::string& path, bool seedOnly = false);

  // Gives the secret-key file a header that loading verifies; what content writes (the key) follows the header
  // in the object's checked section, so that a damaged key is refused rather than loaded as another key.
  class KeySaver : public Saveable
  {
  public:
    explicit KeySaver(const HeContext& he, std::function<void(std::ostream&)> content = nullptr)
        : he(he), content(std::move(content))
    {}
    int32_t getContextId() const override { return he.getContextId(); }
    std::string getClassNameImpl() const override { return "SECRETKEY"; }

  protected:
    void saveImpl(std::ostream& out) const override
    {
      if (content)
        content(out);
    }
    void loadImpl(std::istream& in) override {}

  private:
    const HeContext& he;
    std::function<void(std::ostream&)> content;
  };

protected:
  // The joint key generation gives all participants one context id.
  friend class AbstractInitProtocol;
  // A debug context undoes the load of its two halves when its own load fails.
  friend class DebugContext;

  // The key file of every back end: its header, then seedOnly and what keyPart writes (the back end's key), all
  // under the file's checksum. keyPart may be empty when the back end keeps no key material.
  void saveSecretKeyWith(std::ostream& out, bool seedOnly, const std::function<void(std::ostream&)>& keyPart);
  // Reads a key file written by saveSecretKeyWith, or by versions that left the key outside the checksum. keyPart
  // reads the back end's key into temporaries: it is called only once the checksum has been verified, and the
  // back end takes the key in only when this returns.
  void loadSecretKeyWith(std::istream& in, bool seedOnly, const std::function<void(std::istream&)>& keyPart);

  // Refuses a loaded requirement this kind of context could not work with, before anything is sized by it.
  virtual void validateLoadedRequirement(const HeConfigRequirement& req) const;
  // Called when load fails: drops what the load read, leaving the context uninitialised. Back ends drop their own
  // part and call this.
  virtual void discardFailedLoad();
  // Called before a load reads anything: back ends note the settings of their own a load overwrites, which
  // discardFailedLoad puts back.
  virtual void noteSettingsBeforeLoad() {}
  // Drops a secret key loadSecretKey just took, where a load it was part of failed after it.
  virtual void discardLoadedSecretKey() {}

  // The settings a load overwrites, so that a failed load can put them back.
  struct SettingsBeforeLoad
  {
    int contextId;
    double defaultScale;
    std::pair<DeviceType, int> defaultDevice;
    bool hybridDeviceUtilization;
  };
  SettingsBeforeLoad settingsBeforeLoad() const;
  // Drops what a load read and restores the settings it overwrote.
  void undoLoad(const SettingsBeforeLoad& before);

  std::pair<DeviceType, int> defaultDevice{DEVICE_CPU, 0};
  bool hybridDeviceUtilization = false;
  double defaultScale = 1.0;
  int contextId = 0;
  std::shared_ptr<BootstrapEvaluator> bootstrapEvaluator;
  HeConfigRequirement heConfigRequirement;
  RotateDependencyMapper rotateDependencyMapper;
  mutable std::atomic<bool> abortFlag{false};
  HeTraits traits;
  bool initialized = false;
};

} // namespace ulvarix

#endif
