#ifndef ULVARIX_HEBASE_SEAL_SEALCKKSCONTEXT_H
#define ULVARIX_HEBASE_SEAL_SEALCKKSCONTEXT_H

#include "hebase/HeContext.h"

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ckks {
class CkksContext;
class EncryptionParameters;
class KeyGenerator;
class PublicKey;
class SecretKey;
class RelinKeys;
class GaloisKeys;
class EncapsulationKeys;
class Encryptor;
class Evaluator;
class Decryptor;
class Encoder;
class Ciphertext;
enum class SecurityLevel : int;
} // namespace ckks

namespace ulvarix {

// The real CKKS back end, computing on the library's own CKKS engine. Chain index 0 is the level holding
// the first prime only; the top chain index equals the multiplication depth the parameters were made for.
class SealCkksContext : public HeContext
{
public:
  using ParmsId = std::array<uint64_t, 4>;
  using SeedArray = std::array<uint64_t, 8>;

  SealCkksContext();
  ~SealCkksContext() override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  void saveImpl(std::ostream& out, const PublicFunctions& publicFunctions) const override;
  void loadImpl(std::istream& in) override;
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  // Why an infeasible requirement is so and what would be feasible instead: ": ..." to follow the refusal.
  std::string infeasibilityReason(const HeConfigRequirement& req) const;
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;
  // The deepest ordinary chain, up to maxDepth, that some precision builds at this slot count and security
  // level; -1 when none does.
  int getDeepestFeasibleMulDepth(int numSlots, int securityLevel, int maxDepth) const;

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override;

  bool hasSecretKey() const override { return secretKey != nullptr; }
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override { return securityLevel; }
  void printSignature(std::ostream& out) const override;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;
  std::string getLibraryName() const override { return SEAL_LIBRARY_NAME; }
  std::string getSchemeName() const override { return CKKS_SCHEME_NAME; }
  std::string getSignature() const override { return signature; }
  std::map<std::string, long long> getEstimatedMeasures() const override;
  std::vector<double> getMaxAllowedValues() const override;
  std::shared_ptr<HeContext> clone() const override;
  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override;
  int getMinSupportedNumSlots() const override { return 512; }
  int getMaxSupportedNumSlots() const override { return 32768; }
  bool publicFunctionsSupported(const PublicFunctions& publicFunctions) const override { return true; }
  void assertSavePublicFunctionsSupported(const PublicFunctions& publicFunctions) const override;

  // Allowed only before init or load.
  void setUseAccurateScaling(bool use);
  bool getUseAccurateScaling() const { return useAccurateScaling; }

  // Largest total bit count of the coefficient modulus for a security level and polynomial degree.
  int getMaxPolyModulusLength(int securityLevel, int polyDegree) const;
  // How key switching is cut: special primes above the data primes, and data primes per digit.
  struct KeySwitchShape
  {
    int specialPrimes = 1;
    int digitPrimes = 1;
    // Set by keySwitchShapeFor: fractional plus integer bits, or the bootstrap's prime width.
    int specialPrimeBits = 0;
  };
  // One special prime and single-prime digits, except for bootstrappable requirements, whose deep chains
  // take digits of several primes (few digits keep the keys small) and as many special primes as the
  // largest digit needs.
  KeySwitchShape keySwitchShapeFor(const HeConfigRequirement& req) const;

  // Bit size of the primes a bootstrap consumes.
  static constexpr int bootstrapPrimeBits = 60;
  // The widest prime the engine builds.
  static constexpr int maxPrimeBits = 61;
  // Bit sizes of the data primes of a requirement: frac+int+1 for the first, frac for the others, except
  // that in a bootstrappable chain the levels a bootstrap consumes hold primes of bootstrapPrimeBits.
  // Scales follow the primes, so the bootstrap runs at scales near 2^60: the rounding of coefficient-to-slot
  // is amplified by the range of the raised coefficients (R q0 over the values), and slot-to-coefficient
  // sums its input over the slots; at the data scale either would swamp the result.
  std::vector<int> dataPrimeBitsFor(const HeConfigRequirement& req) const;
  // Bit sizes of the primes: frac+int+1 (values below 2^int keep their sign at chain index 0), depth times
  // frac, and frac+int for each special prime.
  static std::vector<int> genPrimeBitSizes(int fractionalBits, int depth, int integerBits, int specialPrimes = 1);
  static ckks::EncryptionParameters genParams(int polyDegree, int fractionalBits, int depth, int integerBits);
  static ckks::EncryptionParameters genParams(int polyDegree, const std::vector<int>& dataPrimeBits,
                                              KeySwitchShape shape);

  ParmsId getParmsId(int chainIndex) const;
  int getBitCountAtChainIndex(int i) const;
  int getTotalBitCountAtChainIndex(int i) const;

  // The signature init computes for a requirement: the same parameter rules, the same rounded level.
  static std::string signatureOf(int polyDegree, const std::vector<int>& primeBits, int securityLevel);
  void initAndSaveOrLoad(const HeConfigRequirement& req);
  static SeedArray getRandomSeed();
  static std::shared_ptr<ckks::SecretKey> createSecretKey(const ckks::EncryptionParameters& params,
                                                          ckks::SecurityLevel level, const SeedArray& seed);

  const ckks::Encryptor& getEncryptor() const;
  const ckks::RelinKeys& getRelinKeys() const;
  const ckks::GaloisKeys& getGalKeys() const;
  const ckks::Decryptor& getDecryptor() const;
  // These three throw before init or load.
  const std::shared_ptr<const ckks::CkksContext>& getSealContext() const;
  const ckks::Evaluator& getEvaluator() const;
  const ckks::Encoder& getCkksEncoder() const;

  // The bootstrapping configuration of bootstrappable requirements that bring none.
  static BootstrapConfig defaultBootstrapConfig();
  // Raises a ciphertext at chain index 0 to a higher chain index: it then decrypts to its plaintext plus an
  // integer multiple of the first prime in every coefficient, which bootstrapping removes.
  void raiseModulus(ckks::Ciphertext& ct, int chainIndex) const;
  // Hamming weight of the sparse secret under which bootstrappable contexts raise the modulus (the
  // encapsulation keys switch to it only at the smallest modulus).
  static int getBootstrapHammingWeight(int polyDegree);
  // The Hamming weight of the loaded encapsulation keys' sparse secret; 0 without them.
  int getEncapsulationHammingWeight() const;

  // The parameters in a few lines.
  void print(std::ostream& out) const;

  // Rounds a requested security level up to 0, 128, 192 or 256 bits.
  static int roundSecurityLevel(int securityLevel);

  // What is wrong with these precisions for a modulus chain, empty when nothing is: a fresh value needs at
  // least one fractional bit, no negative integer bits, and both within 60 bits, since the first prime takes
  // a bit more for the sign. Creation and loading apply the same rule.
  static std::string precisionFault(int fractionalBits, int integerBits);
  // What keeps the chain from holding values as declared, empty when nothing does: chain index 0 must hold a
  // fresh value's scale (its prime has fractional plus integer bits plus one, and encoding needs it wider than
  // the scale by a bit), and without accurate scaling the rescaling primes must lie close to their powers of
  // two (see nominalScaleDrift). Only creation applies it: a context saved with such a chain still loads.
  std::string chainFault(const HeConfigRequirement& req) const;
  // Why a bootstrap would not hold values of these precisions within its stated error, empty when it would:
  // its error grows with the integer bits' share of the first prime. Only creation applies it.
  static std::string bootstrapSplitFault(int fractionalBits, int integerBits);
  // Why the engine cannot build a ring for this slot count, empty when it can.
  static std::string slotCountFault(int numSlots);
  // Without accurate scaling a rescale by q of b bits takes the scale down by 2^b and folds 2^b / q into the
  // values: the sum of 2^b / q - 1 over the chain's rescaling primes bounds the relative error that adds.
  double nominalScaleDrift(const HeConfigRequirement& req) const;
  // The most nominalScaleDrift a context without accurate scaling accepts.
  static constexpr double maxNominalScaleDrift = 1.0 / 1024;
  // Whether the first prime of these data primes (as the engine would pick them) falls short of 2^(int + 1)
  // times the scale at chain index 0, with a margin for a product's noise.
  bool firstPrimeFallsShort(const HeConfigRequirement& req, const std::vector<int>& dataPrimeBits) const;
  // bits with the first prime a bit wider where that of frac + int + 1 bits falls short.
  std::vector<int> withFirstPrimeHeadroom(const HeConfigRequirement& req, std::vector<int> bits) const;
  // What keeps the engine from finding the primes of the chain, empty when nothing does: primes of b bits
  // must be 1 modulo twice the degree, so narrow primes run out as the slots grow. With withAdvice, the
  // depth, slot count or fractional precision that would fit are named.
  std::string primeShortage(const HeConfigRequirement& req, bool withAdvice = true) const;
  // The key chain init builds for req: its primes (data and special), the bytes of one key-switching key, and
  // whether it bootstraps.
  struct KeyChain
  {
    long double primes = 0;
    long double keyBytes = 0;
    bool bootstraps = false;
    // The bytes of the key switching's tables for every level, which digits of several primes make grow with
    // the cube of the depth (0 without them).
    long double switchTableBytes = 0;
  };
  KeyChain keyChainFor(const HeConfigRequirement& req) const;
  // Empty, or why the context init would build for req (estimatedResidentBytes) would not fit in this machine's
  // memory: without security nothing else bounds the depth, and the keys grow with its square.
  std::string keyMemoryFault(const HeConfigRequirement& req) const;
  // The rotation and conjugation keys req's public functions ask for: one a distinct rotation, one for
  // conjugation.
  static int rotationKeyCount(const HeConfigRequirement& req);

  /// The resident memory of a context initialised for req, in bytes: every key-switching key, the other keys,
  /// the tables of every prime of the key chain and, where it bootstraps, its transforms' tables. Reckoned
  /// without building the chain, so that a forged depth costs nothing; 0 for a requirement without slots.
  long double estimatedResidentBytes(const HeConfigRequirement& req) const override;

protected:
  void validateLoadedRequirement(const HeConfigRequirement& req) const override;
  void discardFailedLoad() override;
  void noteSettingsBeforeLoad() override;
  void discardLoadedSecretKey() override;

private:
  // The modulus bound, precisions, chain index 0 (unless chainIndexZero is false) and bootstrapping rules of
  // feasibility, primes aside.
  bool fitsModulusRules(const HeConfigRequirement& req, bool chainIndexZero = true) const;
  void initHelper(const ckks::EncryptionParameters& params, const PublicFunctions& functions);
  void initAccurateScalesTable();
  void createTools();
  std::string computeSignature() const;
  ckks::SecurityLevel engineSecurityLevel() const;
  std::vector<uint64_t> galoisElementsFor(const PublicFunctions& functions) const;
  static bool needsGaloisKeys(const PublicFunctions& functions);
  // Total bit count of the coefficient modulus a requirement's parameters hold.
  long long modulusBitsFor(const HeConfigRequirement& req) const;
  // Throws when a raised ciphertext's multiple of the first prime leaves the range the modular reduction
  // covers; needs the secret key.
  void checkRaisedRange(const ckks::Ciphertext& raised) const;

  std::optional<SeedArray> seedArray;
  std::shared_ptr<const ckks::CkksContext> sealContext;
  std::shared_ptr<ckks::KeyGenerator> keyGenerator;
  std::shared_ptr<ckks::PublicKey> publicKey;
  std::shared_ptr<ckks::SecretKey> secretKey;
  std::shared_ptr<ckks::RelinKeys> relinKeys;
  std::shared_ptr<ckks::GaloisKeys> galKeys;
  // Present exactly in bootstrappable contexts.
  std::shared_ptr<ckks::EncapsulationKeys> encapsulationKeys;
  std::shared_ptr<ckks::Encryptor> encryptor;
  std::shared_ptr<ckks::Evaluator> evaluator;
  std::shared_ptr<ckks::Decryptor> decryptor;
  std::shared_ptr<ckks::Encoder> ckksEncoder;
  std::shared_ptr<ckks::EncryptionParameters> encryptionParams;
  int securityLevel = 128;
  std::string signature;
  bool useAccurateScaling = true;
  std::vector<double> accurateScalesTable;
  // The settings a load overwrites before its checksum is verified, restored when it fails.
  int securityLevelBeforeLoad = 128;
  bool accurateScalingBeforeLoad = true;
};

} // namespace ulvarix

#endif
