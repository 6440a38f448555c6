// Keys, signature and persistence of the real CKKS context.
#include "hebase/seal/SealCkksContext.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Decryptor.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/EncryptionParameters.h"
#include "ckks/scheme/Encryptor.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/scheme/Keys.h"
#include "ckks/scheme/Plaintext.h"
#include "ckks/word/Blake2.h"
#include "ckks/word/RandomGenerator.h"
#include "ckks/serial/Serialization.h"

#include <cmath>
#include <set>
#include <stdexcept>
#include <vector>

using namespace std;

namespace ulvarix {

namespace {

// Wipes a seed on every exit of the scope that holds it.
class SeedWiper
{
public:
  // Keeps a reference, not a copy, so the seed must outlive the wiper. Declare the wiper right
  // after the seed: locals are destroyed in reverse order, so the wipe runs while the array still
  // exists, also when an exception unwinds the scope.
  explicit SeedWiper(SealCkksContext::SeedArray& seed) : seed(seed) {}
  ~SeedWiper() { ckks::secureWipe(seed.data(), sizeof(uint64_t) * seed.size()); }
  // A copy would wipe the same seed when it goes out of scope, possibly while the seed is still in
  // use.
  SeedWiper(const SeedWiper&) = delete;
  SeedWiper& operator=(const SeedWiper&) = delete;

private:
  SealCkksContext::SeedArray& seed;
};

// Scales read from a file pass through here, so NaN, infinity, zero and negative values are
// refused before they reach the encoder or the scale table.
bool isValidScale(double scale) { return std::isfinite(scale) && scale > 0; }

// A key that is not the one of the context's public key (a damaged file of an earlier, unchecked form, or the key
// of another context under the same id) decrypts everything to noise: a known value encrypted under the public key
// must come back under the loaded key.
void verifyKeyMatchesPublicKey(const ckks::CkksContext& context, const ckks::Encoder& encoder,
                               const ckks::Encryptor& encryptor, const ckks::Decryptor& decryptor, double scale)
{
  const double probe = 0.5;
  ckks::Plaintext plain;
  encoder.encode(probe, context.topLevel().parmsId, scale, plain);
  ckks::Ciphertext cipher;
  encryptor.encrypt(plain, cipher);
  decryptor.decrypt(cipher, plain);
  std::vector<double> back;
  encoder.decode(plain, back);
  // Every decoded slot must lie within 0.25 of 0.5: 0.5001 passes, 0.8 fails. The comparison is
  // negated so that a NaN, for which every comparison is false, is refused as well.
  for (double v : back)
    if (!(std::abs(v - probe) < probe / 2))
      throw runtime_error("The secret key does not belong to this context: it does not decrypt what the context's "
                          "public key encrypts. Load the key saved with this context, from an undamaged copy.");
}

} // namespace

SealCkksContext::SeedArray SealCkksContext::getRandomSeed() { return ckks::randomSeed(); }

// The key is derived from the seed alone, by the same call initHelper makes, so equal parameters
// and an equal seed give back the same key. The context built here only serves the derivation.
shared_ptr<ckks::SecretKey> SealCkksContext::createSecretKey(const ckks::EncryptionParameters& params,
                                                              ckks::SecurityLevel level, const SeedArray& seed)
{
  shared_ptr<const ckks::CkksContext> context = ckks::CkksContext::create(params, level);
  return make_shared<ckks::SecretKey>(ckks::KeyGenerator::secretKeyFromSeed(*context, seed));
}

// Rotation and conjugation keys share the one galKeys object, so either request is enough.
// Creation, saving and loading all ask this same question; if their answers differed, a load would
// read the stream out of step.
bool SealCkksContext::needsGaloisKeys(const PublicFunctions& functions)
{
  return functions.rotate != NO_ROTATIONS || functions.conjugate != FALSE;
}

// Turns the requested rotations and conjugation into the Galois elements to make keys for, each
// listed once and in order of first appearance. The generator's default list is used only when
// conjugation is wanted too; default rotations without conjugation are built from steps below.
vector<uint64_t> SealCkksContext::galoisElementsFor(const PublicFunctions& functions) const
{
  if (functions.rotate == DEFAULT_ROTATIONS && functions.conjugate != FALSE)
    return keyGenerator->defaultGaloisElements();
  vector<int> steps;
  if (functions.rotate == CUSTOM_ROTATIONS)
    steps = functions.rotationSteps;
  // Step 0 stands for conjugation.
  if (functions.conjugate != FALSE)
    steps.push_back(0);
  if (functions.rotate == DEFAULT_ROTATIONS) {
    // Powers of two in both directions: other rotations can be composed from these. With 512 slots
    // h runs from 1 to 256, which gives 9 values and 18 steps.
    for (int h = 1; h < slotCount(); h *= 2) {
      steps.push_back(h);
      steps.push_back(-h);
    }
  }
  vector<uint64_t> elements;
  set<uint64_t> seen;
  for (int step : steps) {
    uint64_t g = keyGenerator->galoisElementOfStep(step);
    // Different steps can name the same rotation, such as 256 and -256 on 512 slots, so those 18
    // steps leave 17 elements. Without the set a key would be requested twice.
    if (seen.insert(g).second)
      elements.push_back(g);
  }
  return elements;
}

// Builds the tools from whatever keys are present, so sealContext and the keys must be set before
// the call. Without a public key there is no encryptor, and without a secret key no decryptor;
// after loadImpl the decryptor comes only with loadSecretKey.
void SealCkksContext::createTools()
{
  if (publicKey != nullptr)
    encryptor = make_shared<ckks::Encryptor>(sealContext, *publicKey);
  evaluator = make_shared<ckks::Evaluator>(sealContext);
  ckksEncoder = make_shared<ckks::Encoder>(sealContext);
  if (secretKey != nullptr)
    decryptor = make_shared<ckks::Decryptor>(sealContext, *secretKey);
}

// Builds everything in order of dependence: seed, engine context, secret key, generator, then only
// the public, relinearization and Galois keys the functions ask for. The seed is kept in the
// member so that saveSecretKey can later write it instead of the whole key.
void SealCkksContext::initHelper(const ckks::EncryptionParameters& params, const PublicFunctions& functions)
{
  // Drawn straight into the member, so that no stray copy of the seed is left behind.
  seedArray.emplace();
  ckks::osRandomBytes(seedArray->data(), sizeof(uint64_t) * seedArray->size());
  sealContext = ckks::CkksContext::create(params, engineSecurityLevel());
  secretKey = make_shared<ckks::SecretKey>(ckks::KeyGenerator::secretKeyFromSeed(*sealContext, *seedArray));
  keyGenerator = make_shared<ckks::KeyGenerator>(sealContext, *secretKey);
  if (functions.encrypt) {
    publicKey = make_shared<ckks::PublicKey>();
    keyGenerator->createPublicKey(*publicKey);
  }
  if (functions.relinearize) {
    relinKeys = make_shared<ckks::RelinKeys>();
    keyGenerator->createRelinKeys(*relinKeys);
  }
  if (needsGaloisKeys(functions)) {
    galKeys = make_shared<ckks::GaloisKeys>();
    keyGenerator->createGaloisKeys(galoisElementsFor(functions), *galKeys);
  }
  if (getBootstrappable()) {
    encapsulationKeys = make_shared<ckks::EncapsulationKeys>();
    keyGenerator->createEncapsulationKeys(
        static_cast<size_t>(getBootstrapHammingWeight(static_cast<int>(sealContext->polyDegree()))),
        *encapsulationKeys);
  }
  createTools();
  // Must be set before computeSignature, which reads the primes and the degree from this member.
  encryptionParams = make_shared<ckks::EncryptionParameters>(params);
  if (useAccurateScaling)
    initAccurateScalesTable();
  string computed = computeSignature();
  // A signature set beforehand, as initAndSaveOrLoad does, is a promise about the parameters, and
  // a mismatch stops the initialization. An empty one means nothing was expected, and the computed
  // signature is simply taken.
  if (!signature.empty() && signature != computed)
    throw runtime_error("inconsistent signatures: saved " + signature + ", computed " + computed);
  signature = computed;
}

// Expects the first prime, the middle primes and one special prime, in that order. Degree 8192
// with bits 51, 40, 40, 50 at level 128 gives context_SEAL_KEY_DEG8192_MID40_EXT11_D2_SEC. The
// level itself is not named: only 0 differs from the others.
string SealCkksContext::signatureOf(int polyDegree, const vector<int>& primeBits, int securityLevel)
{
  // Two entries are the least, the first prime and the special one. At depth 0 there is no middle
  // prime, so index 1 is the special prime and its width appears after MID.
  always_assert(primeBits.size() >= 2);
  // Bootstrappable chains also name how many of their data primes are wider than the middle ones.
  int wide = 0;
  // Stops before the last entry, since the special prime is usually wider than the middle ones and
  // must not count as a wide data prime.
  for (size_t i = 2; i + 1 < primeBits.size(); ++i)
    wide += primeBits[i] > primeBits[1] ? 1 : 0;
  return "context_SEAL_KEY_DEG" + to_string(polyDegree) + "_MID" + to_string(primeBits[1]) + "_EXT" +
         to_string(primeBits[0] - primeBits[1]) + "_D" + to_string(static_cast<int>(primeBits.size()) - 2) +
         (wide > 0 ? "_W" + to_string(wide) : "") + (securityLevel == 0 ? "_INSEC" : "_SEC");
}

string SealCkksContext::computeSignature() const
{
  // The data primes and one special prime, whatever the key-switching shape.
  const vector<uint64_t>& primes = encryptionParams->primes();
  // Uses the bit counts of the actual primes, where initAndSaveOrLoad uses the planned ones, so
  // comparing the two signatures also checks that the engine delivered the widths asked for.
  vector<int> bits;
  for (size_t i = 0; i <= encryptionParams->dataPrimeCount() && i < primes.size(); ++i)
    bits.push_back(ckks::EncryptionParameters::bitCount(primes[i]));
  return signatureOf(static_cast<int>(encryptionParams->polyDegree()), bits, securityLevel);
}

void SealCkksContext::initAndSaveOrLoad(const HeConfigRequirement& req)
{
  // The expected signature follows the parameter rules of init, so that depth 0 and rounded security
  // levels agree with what init computes.
  vector<int> bits = dataPrimeBitsFor(req);
  // One special prime is appended however many the shape has, to match the list computeSignature
  // builds.
  bits.push_back(keySwitchShapeFor(req).specialPrimeBits);
  signature = signatureOf(2 * req.numSlots, bits, roundSecurityLevel(req.securityLevel));
  init(req);
}

void SealCkksContext::printSignature(ostream& out) const
{
  HeContext::printSignature(out);
  if (sealContext == nullptr)
    return;
  out << "PolyDegree=" << sealContext->polyDegree() << endl;
  out << "SecurityLevel=" << securityLevel << endl;
  // The scale need not be an exact power of two, so the exponent is rounded for display.
  out << "Default scale=2^" << static_cast<int>(std::round(std::log2(getDefaultScale()))) << endl;
}

void SealCkksContext::assertSavePublicFunctionsSupported(const PublicFunctions& functions) const
{
  HeContext::assertSavePublicFunctionsSupported(functions);
  if (!needsGaloisKeys(functions))
    return;
  // The Galois keys are one object that saveImpl writes whole. A caller can therefore leave all of
  // them out, which returned above, or take exactly the set this context has.
  const PublicFunctions& own = getPublicFunctions();
  if (functions.conjugate != own.conjugate || !functions.sameRotationSteps(own))
    throw invalid_argument(
        "SealCkksContext does not support saving a non-trivial subset of the conjugation and rotation keys");
}

// The order of writes is the file format, and loadImpl reads in the same order: base part,
// parameters, scale, level, the keys asked for, encapsulation keys, then the scaling flag and
// table. Change both together. The secret key is not written here; saveSecretKey does that.
void SealCkksContext::saveImpl(ostream& out, const PublicFunctions& functions) const
{
  HeContext::saveImpl(out, functions);
  ckks::Serialization::save(*encryptionParams, out, ckks::Compression::none);
  BinIoUtils::writeDouble(out, getDefaultScale());
  BinIoUtils::writeInt32(out, securityLevel);
  if (functions.encrypt) {
    always_assert(publicKey != nullptr);
    ckks::Serialization::save(*publicKey, out, ckks::Compression::none);
  }
  if (functions.relinearize) {
    always_assert(relinKeys != nullptr);
    ckks::Serialization::save(*relinKeys, out, ckks::Compression::none);
  }
  if (needsGaloisKeys(functions)) {
    always_assert(galKeys != nullptr);
    ckks::Serialization::save(*galKeys, out, ckks::Compression::none);
  }
  // Bootstrapping needs them wherever the context goes.
  if (getBootstrappable()) {
    always_assert(encapsulationKeys != nullptr);
    ckks::Serialization::save(*encapsulationKeys, out, ckks::Compression::none);
  }
  BinIoUtils::writeBool(out, useAccurateScaling);
  if (useAccurateScaling) {
    // One scale per chain index, both ends included: a top index of 3 writes 4 doubles. No count
    // is stored, because the loader takes it from the parameters.
    for (int i = 0; i <= getTopChainIndex(); ++i)
      BinIoUtils::writeDouble(out, getAccurateScale(i));
  }
}

// Reads and checks everything into locals and assigns this class's members only at the end. The
// base part comes first because the requirement and public functions it restores decide which
// checks apply and which keys follow in the stream.
void SealCkksContext::loadImpl(istream& in)
{
  if (sealContext != nullptr)
    throw runtime_error("This context is already initialized");
  HeContext::loadImpl(in);
  auto params = make_shared<ckks::EncryptionParameters>(ckks::Serialization::loadParameters(in));
  double scale = BinIoUtils::readDouble(in);
  if (!isValidScale(scale))
    throw runtime_error("Invalid default scale in a saved context");
  int level = BinIoUtils::readInt32(in);
  // Only the levels init produces are valid; anything else is a damaged file.
  if (level != 0 && level != 128 && level != 192 && level != 256)
    throw runtime_error("Invalid security level in a saved context: " + to_string(level));
  // Needed before any key is read, since the keys are deserialized against this context.
  shared_ptr<const ckks::CkksContext> context =
      ckks::CkksContext::create(*params, static_cast<ckks::SecurityLevel>(level));
  // The requirement and the parameters come from one init: a file where they disagree is damaged.
  const HeConfigRequirement& req = getHeConfigRequirement();
  // The degree is twice the slot count, so 4096 slots need degree 8192, and the top chain index
  // must equal the depth.
  if (2 * static_cast<size_t>(req.numSlots) != context->polyDegree() ||
      static_cast<size_t>(req.multiplicationDepth) != context->topChainIndex())
    throw runtime_error("The requirement of a saved context does not match its parameters");
  // What the requirement claims is what callers read back: it must be what init made these parameters from.
  if (req.securityLevel < 0 || req.securityLevel > 256 || roundSecurityLevel(req.securityLevel) != level)
    throw runtime_error("The requirement of a saved context claims security level " + to_string(req.securityLevel) +
                        " but its parameters were made for " + to_string(level));
  const string precision = precisionFault(req.fractionalPartPrecision, req.integerPartPrecision);
  if (!precision.empty())
    throw runtime_error("Invalid precision in the requirement of a saved context: " + precision);
  const PublicFunctions& functions = getPublicFunctions();
  shared_ptr<ckks::PublicKey> loadedPublicKey;
  shared_ptr<ckks::RelinKeys> loadedRelinKeys;
  shared_ptr<ckks::GaloisKeys> loadedGalKeys;
  if (functions.encrypt) {
    loadedPublicKey = make_shared<ckks::PublicKey>();
    ckks::Serialization::load(*context, in, *loadedPublicKey);
  }
  if (functions.relinearize) {
    loadedRelinKeys = make_shared<ckks::RelinKeys>();
    ckks::Serialization::load(*context, in, *loadedRelinKeys);
  }
  if (needsGaloisKeys(functions)) {
    loadedGalKeys = make_shared<ckks::GaloisKeys>();
    ckks::Serialization::load(*context, in, *loadedGalKeys);
  }
  shared_ptr<ckks::EncapsulationKeys> loadedEncapsulationKeys;
  if (getBootstrappable()) {
    loadedEncapsulationKeys = make_shared<ckks::EncapsulationKeys>();
    ckks::Serialization::load(*context, in, *loadedEncapsulationKeys);
  }
  bool accurate = BinIoUtils::readBool(in);
  vector<double> table;
  if (accurate) {
    for (size_t i = 0; i <= context->topChainIndex(); ++i) {
      table.push_back(BinIoUtils::readDouble(in));
      if (!isValidScale(table.back()))
        throw runtime_error("Invalid accurate scale in a saved context");
    }
  }
  encryptionParams = params;
  setDefaultScale(scale);
  securityLevel = level;
  sealContext = context;
  publicKey = loadedPublicKey;
  relinKeys = loadedRelinKeys;
  galKeys = loadedGalKeys;
  encapsulationKeys = loadedEncapsulationKeys;
  // The stream held no secret key, so the context can encrypt and compute but not decrypt until
  // loadSecretKey supplies one.
  secretKey = nullptr;
  seedArray.reset();
  createTools();
  useAccurateScaling = accurate;
  // The trait has to follow the loaded flag, as callers read it from the base class;
  // discardFailedLoad restores the two together.
  traits.lowersChainIndexByRescale = accurate;
  accurateScalesTable = table;
  // A loaded context names its parameters like the context it was saved from.
  signature = computeSignature();
}

void SealCkksContext::validateLoadedRequirement(const HeConfigRequirement& req) const
{
  HeContext::validateLoadedRequirement(req);
  // Slots are half the polynomial degree, so the engine's degree limits are halved. Negative
  // depths are refused here, before loadImpl casts the depth to an unsigned type.
  int minSlots = static_cast<int>(ckks::EncryptionParameters::minPolyDegree / 2);
  int maxSlots = static_cast<int>(ckks::EncryptionParameters::maxPolyDegree / 2);
  if (req.numSlots < minSlots || req.numSlots > maxSlots || req.multiplicationDepth < 0)
    throw runtime_error("Invalid requirement in a saved context: " + to_string(req.numSlots) + " slots, depth " +
                        to_string(req.multiplicationDepth));
}

void SealCkksContext::discardLoadedSecretKey()
{
  // The decryptor goes with the key it was made from, and the seed too, since the key can be
  // derived from it again.
  secretKey.reset();
  decryptor.reset();
  seedArray.reset();
}

void SealCkksContext::noteSettingsBeforeLoad()
{
  securityLevelBeforeLoad = securityLevel;
  accurateScalingBeforeLoad = useAccurateScaling;
}

void SealCkksContext::discardFailedLoad()
{
  // Clearing sealContext also lets a later load pass the already initialized check at the start of
  // loadImpl.
  sealContext.reset();
  encryptionParams.reset();
  keyGenerator.reset();
  publicKey.reset();
  secretKey.reset();
  relinKeys.reset();
  galKeys.reset();
  encapsulationKeys.reset();
  encryptor.reset();
  evaluator.reset();
  decryptor.reset();
  ckksEncoder.reset();
  seedArray.reset();
  accurateScalesTable.clear();
  signature.clear();
  // These return to the values noteSettingsBeforeLoad stored, not to the defaults, so a choice
  // made through setUseAccurateScaling survives a failed load.
  securityLevel = securityLevelBeforeLoad;
  useAccurateScaling = accurateScalingBeforeLoad;
  traits.lowersChainIndexByRescale = accurateScalingBeforeLoad;
  HeContext::discardFailedLoad();
}

void SealCkksContext::saveSecretKey(ostream& out, bool seedOnly)
{
  if (secretKey == nullptr)
    throw runtime_error("this HeContext does not have a secret key");
  // A key loaded whole has no seed: refused before anything is written.
  if (seedOnly)
    always_assert(seedArray.has_value());
  // The base class frames the file and calls back for the payload: either the eight seed words, 64
  // bytes, or the whole compressed key. loadSecretKey must be given the same seedOnly value to
  // read it.
  saveSecretKeyWith(out, seedOnly, [&](ostream& o) {
    if (seedOnly) {
      for (uint64_t word : *seedArray)
        BinIoUtils::writeUint64(o, word);
    } else {
      ckks::Serialization::save(*secretKey, o, ckks::Compression::zstd);
    }
  });
}

void SealCkksContext::loadSecretKey(istream& in, bool seedOnly)
{
  if (secretKey != nullptr)
    throw runtime_error("this HeContext already has a secret key");
  validateInit();
  // Read into temporaries: the context takes the key only once the whole file has been read and checked.
  SeedArray seed{};
  SeedWiper wiper(seed);
  auto loaded = make_shared<ckks::SecretKey>();
  loadSecretKeyWith(in, seedOnly, [&](istream& i) {
    if (seedOnly) {
      for (uint64_t& word : seed)
        word = BinIoUtils::readUint64(i);
    } else {
      ckks::Serialization::load(*sealContext, i, *loaded);
    }
  });
  if (seedOnly)
    *loaded = ckks::KeyGenerator::secretKeyFromSeed(*sealContext, seed);
  // A local decryptor lets the key be tried before it is adopted: if the check throws, the context
  // still has no secret key and a right one can be loaded. Without a public key there is no
  // encryptor, and the check is skipped.
  auto loadedDecryptor = make_shared<ckks::Decryptor>(sealContext, *loaded);
  if (encryptor != nullptr)
    verifyKeyMatchesPublicKey(*sealContext, *ckksEncoder, *encryptor, *loadedDecryptor, getDefaultScale());
  secretKey = loaded;
  // The seed is copied before the wiper clears the local one. A key loaded whole leaves no seed,
  // so a later saveSecretKey with seedOnly is refused.
  if (seedOnly)
    seedArray = seed;
  else
    seedArray.reset();
  decryptor = loadedDecryptor;
}

} // namespace ulvarix
