// Parameters, feasibility, chain indexes, scales, factories and printouts of the real CKKS context.
#include "hebase/seal/SealCkksContext.h"

#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "math/bootstrap/BootstrapPasses.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Decryptor.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/EncryptionParameters.h"
#include "ckks/scheme/Encryptor.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/scheme/Keys.h"
#include "ckks/scheme/SecurityTable.h"
#include "ckks/word/Blake2.h"
#include "ckks/word/Primes.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <iomanip>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace std;

namespace ulvarix {

namespace {

const bool registered = HeContext::internalRegisterContext(new SealCkksContext());

// Rounds halves away from zero, as the maximal values expect of the logarithms of scale and prime.
int roundHalfAway(double x) { return static_cast<int>(std::round(x)); }

} // namespace

SealCkksContext::SealCkksContext()
{
  traits.supports_explicit_rescale = true;
  traits.requiresChainIndexAlignment = true;
  traits.arithmetic_requires_default_scale = true;
  traits.supports_explicit_chain_indices = true;
  traits.supports_complex_numbers = true;
  traits.supportsValuesLimitation = true;
  traits.supports_scaled_encoding = true;
  traits.supports_sec_key_seed = true;
  traits.supports_handle_transparent_ciphertexts = true;
  traits.supports_bootstrap_utils = true;
  traits.supportsBootstrapReal = true;
  traits.lowersChainIndexByRescale = useAccurateScaling;
}

SealCkksContext::~SealCkksContext()
{
  // Explicit wipe of the seed: the secret key wipes itself.
  if (seedArray)
    ckks::secureWipe(seedArray->data(), sizeof(uint64_t) * seedArray->size());
}

void SealCkksContext::setUseAccurateScaling(bool use)
{
  if (sealContext != nullptr)
    throw runtime_error("This context is already initialized");
  useAccurateScaling = use;
  traits.lowersChainIndexByRescale = use;
}

int SealCkksContext::roundSecurityLevel(int s)
{
  if (s == 0)
    return 0;
  if (s <= 128)
    return 128;
  if (s <= 192)
    return 192;
  if (s <= 256)
    return 256;
  throw invalid_argument("Security level above 256 not supported");
}

ckks::SecurityLevel SealCkksContext::engineSecurityLevel() const
{
  return static_cast<ckks::SecurityLevel>(securityLevel);
}

void SealCkksContext::init(const HeConfigRequirement& given)
{
  const HeConfigRequirement req = given.withDefaultPrecisions();
  req.requireBootstrapFlagsAgree();
  // An infeasible requirement is the caller's to change, whichever rule it breaks.
  if (!fitsModulusRules(req))
    throw invalid_argument("Given configuration requirement is not feasible" + infeasibilityReason(req));
  // Refused before anything is set, so that the context stays uninitialised and can be initialised again.
  const string shortage = primeShortage(req);
  if (!shortage.empty())
    throw invalid_argument("Given configuration requirement is not feasible: " + shortage);
  int rounded = roundSecurityLevel(req.securityLevel);
  HeContext::init(req);
  securityLevel = rounded;
  setDefaultScale(std::pow(2.0, req.fractionalPartPrecision));
  ckks::EncryptionParameters params = genParams(2 * req.numSlots, dataPrimeBitsFor(req), keySwitchShapeFor(req));
  initHelper(params, heConfigRequirement.publicFunctions);
  initBootstrap();
}

string SealCkksContext::precisionFault(int fractionalBits, int integerBits)
{
  ostringstream why;
  if (fractionalBits < 1)
    why << fractionalBits << " fractional bits: at least 1 is needed";
  else if (integerBits < 0)
    why << integerBits << " integer bits: the integer precision cannot be negative";
  else if (static_cast<long long>(fractionalBits) + integerBits > maxPrimeBits - 1)
    why << fractionalBits << " fractional and " << integerBits << " integer bits add up to "
        << static_cast<long long>(fractionalBits) + integerBits << ", above " << maxPrimeBits - 1 << ": the first prime holds them with a bit "
        << "for the sign, and a prime has at most " << maxPrimeBits << " bits";
  return why.str();
}

string SealCkksContext::bootstrapSplitFault(int fractionalBits, int integerBits)
{
  // The modular reduction's error on values near the declared bound grows about eightfold with each integer
  // bit once they near the fractional ones: measured from 20 to 36 fractional bits at 512 slots, it passes the
  // 2^-(fractional - 14) a bootstrap promises past 3 integer <= 2 fractional (20 fractional and 16 integer bits
  // came back 11 off at the bound, 20 and 20 bits 40 off everywhere).
  if (3LL * integerBits <= 2LL * fractionalBits)
    return "";
  ostringstream why;
  why << "bootstrapping " << integerBits << " integer bits needs at least " << (3 * integerBits + 1) / 2
      << " fractional bits (it has " << fractionalBits << "): with fewer its error on values near the bound passes "
      << "2^-(fractional bits - 14); the most integer bits " << fractionalBits << " fractional bits bootstrap is "
      << 2 * fractionalBits / 3;
  return why.str();
}

string SealCkksContext::slotCountFault(int numSlots)
{
  // The engine builds rings of 1024 to 65536 coefficients, whatever the security level.
  if (numSlots >= 512 && numSlots <= 32768 && (numSlots & (numSlots - 1)) == 0)
    return "";
  return to_string(numSlots) + " slots: the slot count must be a power of two from 512 to 32768";
}

namespace {

// The bit count of the modulus of a chain without bootstrapping: the first prime (with the sign's bit), a
// prime a level and the special prime; in 64 bits so that no depth overflows.
long long plainModulusBits(int frac, int depth, int intBits)
{
  return static_cast<long long>(frac) * (depth + 2) + 2LL * intBits + 1;
}

// How many primes of this many bits that are 1 modulo 2 * degree exist, counted up to cap: the engine takes
// them downwards from 2^bits, and the narrow ones run out at large degrees.
int primesAvailable(int bits, uint64_t degree, int cap)
{
  const uint64_t step = 2 * degree;
  const uint64_t top = uint64_t(1) << bits;
  const uint64_t bottom = uint64_t(1) << (bits - 1);
  if (top <= step)
    return 0;
  int found = 0;
  for (uint64_t c = top - step + 1; c > bottom && found < cap; c -= step) {
    if (ckks::isPrime(c))
      ++found;
    if (c <= step)
      break;
  }
  return found;
}

// The `count` largest primes of `bits` bits that are 1 modulo 2 * degree, as the engine hands them out;
// empty when there are fewer. Cached: the feasibility queries ask for the same ones many times.
vector<uint64_t> largestPrimes(uint64_t degree, int bits, int count)
{
  static mutex cacheMutex;
  static map<pair<uint64_t, int>, vector<uint64_t>> cache;
  lock_guard<mutex> lock(cacheMutex);
  vector<uint64_t>& known = cache[{degree, bits}];
  if (static_cast<int>(known.size()) < count) {
    try {
      known.clear();
      for (const ckks::Modulus& q : ckks::createPrimes(degree, vector<int>(static_cast<size_t>(count), bits)))
        known.push_back(q.value());
    } catch (const invalid_argument&) {
      known.clear();
      return {};
    }
  }
  return vector<uint64_t>(known.begin(), known.begin() + count);
}

} // namespace

string SealCkksContext::primeShortage(const HeConfigRequirement& req, bool withAdvice) const
{
  const long long degree = 2LL * req.numSlots;
  if (req.numSlots < 1 || (degree & (degree - 1)) != 0 || !precisionFault(req.fractionalPartPrecision,
                                                                             req.integerPartPrecision).empty())
    return ""; // refused elsewhere, with its own message
  vector<int> bits = dataPrimeBitsFor(req);
  const KeySwitchShape shape = keySwitchShapeFor(req);
  bits.insert(bits.end(), static_cast<size_t>(shape.specialPrimes), shape.specialPrimeBits);
  map<int, int> needed;
  for (int b : bits)
    ++needed[b];
  for (const auto& [b, count] : needed) {
    if (b > 60)
      continue; // the engine names a size no prime can have
    // None for a single bit: a chain of 1-bit fractional primes is short of all of them.
    const int have = primesAvailable(b, static_cast<uint64_t>(degree), count);
    if (have >= count)
      continue;
    ostringstream why;
    why << "depth " << req.multiplicationDepth << " with " << req.fractionalPartPrecision << " fractional and "
        << req.integerPartPrecision << " integer bits needs " << count << " primes of " << b << " bits, and at "
        << req.numSlots << " slots only " << have << (have == 1 ? " exists" : " exist");
    if (!withAdvice)
      return why.str();
    auto fits = [this](const HeConfigRequirement& probe) { return isConfigRequirementFeasible(probe); };
    HeConfigRequirement probe = req;
    for (int d = req.multiplicationDepth - 1; d >= 0; --d) {
      probe.multiplicationDepth = d;
      if (fits(probe)) {
        why << "; the largest feasible depth there is " << d;
        break;
      }
    }
    probe = req;
    for (int slots = req.numSlots / 2; slots >= getMinSupportedNumSlots(); slots /= 2) {
      probe.numSlots = slots;
      if (fits(probe)) {
        why << "; depth " << req.multiplicationDepth << " fits at " << slots << " slots";
        break;
      }
    }
    probe = req;
    for (int frac = req.fractionalPartPrecision + 1; precisionFault(frac, req.integerPartPrecision).empty(); ++frac) {
      probe.fractionalPartPrecision = frac;
      if (fits(probe)) {
        why << "; with " << frac << " fractional bits it fits at " << req.numSlots << " slots";
        break;
      }
    }
    return why.str();
  }
  return "";
}

int SealCkksContext::rotationKeyCount(const HeConfigRequirement& req)
{
  const PublicFunctions& f = req.publicFunctions;
  // Steps a whole turn apart share a key, and so do +slots/2 and -slots/2.
  set<long long> steps;
  const long long slots = max(req.numSlots, 1);
  if (f.rotate == CUSTOM_ROTATIONS)
    for (int s : f.rotationSteps)
      steps.insert(((s % slots) + slots) % slots);
  if (f.rotate == DEFAULT_ROTATIONS)
    for (long long h = 1; h < slots; h *= 2) {
      steps.insert(h);
      steps.insert(slots - h);
    }
  return static_cast<int>(steps.size()) + (f.conjugate != FALSE ? 1 : 0);
}

namespace {

// Per slot and prime of the key chain: the transform tables and the modulus products each prime keeps (some 150
// to 190 bytes measured at 4096 to 16384 slots, depths 3 to 8).
constexpr long double tableBytesPerSlotAndPrime = 170;

// Per slot, the tables a bootstrappable context holds for its bootstrap: the diagonals of its slot transforms,
// kept as complex values (16 bytes a slot each) and encoded only when used, so that their size does not follow
// the depth. How many there are depends on the slot count and on how the coefficient-to-slot transform's stages
// are grouped: in two factors (40/10 bits, 50/10, 52/8) or in three (40/20, 30/5), which the chain's primes
// decide when it is built; three leave 41 diagonals fewer at 512 slots, 89 at 2048, 209 at 8192 and some 480 at
// 32768. The figures are those of two factors, the larger count, so that the estimate errs above rather than
// below; with three it lies above what the context holds by as much. Measured by tools/check_memory_estimates.py
// --requirements (what a process holds once it has created the context, less the rest of this estimate) at
// depths 21 to 40: 1800 to 1900 bytes at 512 slots, 1750 to 2150 at 1024, 3000 to 3500 at 2048, 3900 to 4450
// at 4096, 6400 to 7000 at 8192, 8450 to 9050 at 16384 and 13800 at 32768 (depths 26 and 30).
long double bootstrapBytesPerSlot(int numSlots)
{
  static const map<int, long double> measured = {{512, 1850},  {1024, 2000},  {2048, 3250}, {4096, 4200},
                                                 {8192, 6700}, {16384, 8800}, {32768, 13800}};
  const auto it = measured.lower_bound(numSlots);
  return it == measured.end() ? measured.rbegin()->second : it->second;
}

// The words of a base converter's tables from f primes to t: t f products, their 52-bit quotients and their
// 30-bit halves (four words each), the two grown by appending (to the next power of two).
long double converterWords(long double f, long double t)
{
  const auto grown = [](long double words) { return words < 1 ? 0 : std::exp2(std::ceil(std::log2(words))); };
  return t * f + grown(t * f) + grown(4 * t * f);
}

// The key switching's tables at every level k of a chain of digits of digitPrimes primes (more than one only
// where it bootstraps) and specialPrimes special primes: for each digit a converter from its primes to the
// level's other ones, and two from the special primes to the level's data primes (the division by them). They
// do not follow the slot count and grow with the cube of the depth: some 0.5 MB at depth 21, 1.7 MB at 32 and 3
// MB at 40; left out, the estimate of a bootstrappable context of 512 slots came out 0.90 of what it holds at
// depth 40 and 0.84 at 48.
long double switchTableBytes(int dataPrimes, int digitPrimes, int specialPrimes)
{
  long double words = 0;
  for (int k = 1; k <= dataPrimes; ++k) {
    words += 2 * converterWords(specialPrimes, k);
    if (digitPrimes > 1)
      for (int first = 0; first < k; first += digitPrimes) {
        const int inDigit = std::min(k, first + digitPrimes) - first;
        words += converterWords(inDigit, k + specialPrimes - inDigit);
      }
  }
  return words * sizeof(uint64_t);
}

} // namespace

SealCkksContext::KeyChain SealCkksContext::keyChainFor(const HeConfigRequirement& req) const
{
  // The chain's shape as init builds it: a first prime and a prime a level, the special primes, and a key
  // part a digit; without bootstrapping every data prime is a digit of its own and one special prime follows.
  KeyChain chain;
  const long double dataPrimes = req.multiplicationDepth + 1.0L;
  long double specialPrimes = 1.0L;
  long double digits = dataPrimes;
  chain.bootstraps = req.bootstrappable && traits.getSupportsCKKSBootstrapping() && req.multiplicationDepth >= 1;
  if (chain.bootstraps) {
    const KeySwitchShape shape = keySwitchShapeFor(req);
    specialPrimes = shape.specialPrimes;
    digits = std::ceil(dataPrimes / shape.digitPrimes);
    chain.switchTableBytes = switchTableBytes(req.multiplicationDepth + 1, shape.digitPrimes, shape.specialPrimes);
  }
  chain.primes = dataPrimes + specialPrimes;
  // A key-switching key holds two polynomials over every prime for each digit.
  chain.keyBytes = digits * 2.0L * chain.primes * 2.0L * req.numSlots * sizeof(uint64_t);
  return chain;
}

long double SealCkksContext::estimatedResidentBytes(const HeConfigRequirement& req) const
{
  if (req.numSlots < 1 || req.multiplicationDepth < 0)
    return 0;
  const KeyChain chain = keyChainFor(req);
  const long double k = chain.primes;
  const long double polyBytes = 2.0L * req.numSlots * sizeof(uint64_t); // one prime of one polynomial
  // Relinearisation, rotations and conjugation, and the bootstrap's return from its sparse secret.
  const long double keys = (req.publicFunctions.relinearize ? 1 : 0) +
                           (needsGaloisKeys(req.publicFunctions) ? rotationKeyCount(req) : 0) +
                           (chain.bootstraps ? 1 : 0);
  // The secret key, its square while the relinearisation key is drawn, and the public key; each level keeps
  // its modulus and the products of all its primes but one, k + k^2 words over k primes.
  const long double otherBytes = 4.0L * k * polyBytes;
  const long double levelBytes = sizeof(uint64_t) * (k * (k + 1) * (2 * k + 1) / 6 + k * (k + 1) / 2);
  const long double tableBytes = tableBytesPerSlotAndPrime * req.numSlots * k;
  const long double bootstrapBytes = chain.bootstraps ? bootstrapBytesPerSlot(req.numSlots) * req.numSlots : 0;
  return keys * chain.keyBytes + otherBytes + levelBytes + tableBytes + bootstrapBytes + chain.switchTableBytes;
}

string SealCkksContext::keyMemoryFault(const HeConfigRequirement& req) const
{
  if (req.numSlots < 1 || req.multiplicationDepth < 0)
    return "";
  const long double total = estimatedResidentBytes(req);
  const long double memory = static_cast<long double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  if (memory <= 0 || total <= memory)
    return "";
  const KeyChain chain = keyChainFor(req);
  const long double keyBytes = chain.keyBytes;
  const int rotations = needsGaloisKeys(req.publicFunctions) ? rotationKeyCount(req) : 0;
  // The keys as the estimate counts them, so that the rest is what it holds besides.
  const long double keys = (req.publicFunctions.relinearize ? 1 : 0) + rotations + (chain.bootstraps ? 1 : 0);
  const auto size = [](long double bytes) { return PrintUtils::bytesToString(bytes); };
  ostringstream why;
  why << "depth " << req.multiplicationDepth << " at " << req.numSlots << " slots needs keys and tables of about "
      << size(total) << ", more than this machine's " << size(memory) << " of memory: ";
  if (keys > 0)
    why << static_cast<long long>(keys) << " key-switching keys of " << size(keyBytes) << " each ("
        << (req.publicFunctions.relinearize ? "relinearisation, " : "") << rotations << " for rotations and "
        << "conjugation" << (chain.bootstraps ? ", bootstrapping" : "") << ") and ";
  why << size(total - keys * keyBytes) << " of other keys and level tables, the tables of its primes"
      << (chain.bootstraps ? " and the bootstrap's transforms" : "") << "; ask for a smaller depth or fewer slots";
  if (rotations > 1)
    why << ", or fewer rotation keys (custom rotation steps, or none)";
  return why.str();
}

bool SealCkksContext::firstPrimeFallsShort(const HeConfigRequirement& req, const vector<int>& bits) const
{
  const uint64_t degree = 2 * static_cast<uint64_t>(req.numSlots);
  const int frac = req.fractionalPartPrecision;
  // The scale at chain index 0: the weighted geometric mean of the data primes of fractional bits with
  // accurate scaling (see initAccurateScalesTable), else 2^frac.
  double log2Scale = frac;
  size_t dataTop = 0;
  while (dataTop + 1 < bits.size() && bits[dataTop + 1] == frac)
    ++dataTop;
  if (useAccurateScaling && dataTop > 0) {
    const int sameWidthFirst = bits[0] == frac ? 1 : 0;
    vector<uint64_t> q = largestPrimes(degree, frac, static_cast<int>(dataTop) + sameWidthFirst);
    if (q.empty())
      return false; // a shortage of primes, refused with its own message
    const double denominator = std::ldexp(1.0, static_cast<int>(dataTop)) - 1.0;
    log2Scale = 0;
    for (size_t i = 1; i <= dataTop; ++i)
      log2Scale += std::log2(static_cast<double>(q[i - 1 + sameWidthFirst])) *
                   std::ldexp(1.0, static_cast<int>(i) - 1) / denominator;
  }
  vector<uint64_t> first = largestPrimes(degree, bits[0], 1);
  if (first.empty())
    return false;
  // Values below 2^int at that scale, and the noise of a product landing there, stay below q0 / 2.
  const double noise = std::log2(1.0 + std::ldexp(1.0, -std::max(1, frac - 10)));
  return std::log2(static_cast<double>(first[0])) <= req.integerPartPrecision + 1 + log2Scale + noise;
}

string SealCkksContext::chainFault(const HeConfigRequirement& req) const
{
  // The scale at chain index 0 is 2^frac exactly without data levels of frac bits or without accurate scaling,
  // else the mean of those primes, just below it; fractional plus integer bits must exceed its bit length by
  // one, and the first prime holds them with the sign's bit.
  const vector<int> bits = dataPrimeBitsFor(req);
  const int frac = req.fractionalPartPrecision;
  const int intBits = req.integerPartPrecision;
  const bool exactScale = !useAccurateScaling || bits.size() < 2 || bits[1] != frac;
  // A bootstrappable chain's widened first prime holds the scale whatever the integer bits.
  const int held = bits[0] > frac + intBits + 2 ? bits[0] : frac + intBits;
  const int needed = intBits + frac + (exactScale ? 2 : 1) - held;
  ostringstream why;
  const double drift = useAccurateScaling ? 0 : nominalScaleDrift(req);
  if (needed > intBits) {
    why << intBits << (intBits == 1 ? " integer bit" : " integer bits") << ": chain index 0 cannot hold the scale of "
        << "about 2^" << frac << " with an integer bit above it; at least " << needed
        << (needed == 1 ? " integer bit is" : " integer bits are") << " needed"
        << (exactScale ? " at depth 0 or without accurate scaling" : "");
  } else if (firstPrimeFallsShort(req, bits)) {
    why << "the first prime (" << bits[0] << " bits, the widest the engine takes) falls short of 2^" << intBits + 1
        << " times the scale at chain index 0, so values near 2^" << intBits << " would lose their sign there; "
        << "take fewer fractional or integer bits";
  } else if (drift > maxNominalScaleDrift) {
    why << "without accurate scaling every rescale folds the distance of its prime from its power of two into the "
        << "values, and the primes of this chain (" << req.numSlots << " slots, " << frac
        << " fractional bits) would scale them by up to " << setprecision(3) << 100 * drift
        << "% over the chain, more than the " << 100 * maxNominalScaleDrift << "% allowed; use accurate scaling, "
        << "more fractional bits, fewer slots or a smaller depth";
  }
  return why.str();
}

double SealCkksContext::nominalScaleDrift(const HeConfigRequirement& req) const
{
  const vector<int> bits = dataPrimeBitsFor(req);
  const uint64_t degree = 2 * static_cast<uint64_t>(req.numSlots);
  // The engine hands out the primes of a width largest first, in the order of the chain.
  map<int, int> widthCounts;
  for (int b : bits)
    ++widthCounts[b];
  map<int, vector<uint64_t>> primes;
  for (auto [width, count] : widthCounts)
    primes[width] = largestPrimes(degree, width, count);
  map<int, size_t> taken;
  double drift = 0;
  for (size_t i = 0; i < bits.size(); ++i) {
    const vector<uint64_t>& q = primes[bits[i]];
    const size_t k = taken[bits[i]]++;
    if (k >= q.size())
      return 0; // a shortage of primes, refused with its own message
    if (i > 0)
      drift += std::ldexp(1.0, bits[i]) / static_cast<double>(q[k]) - 1.0;
  }
  return drift;
}

vector<int> SealCkksContext::genPrimeBitSizes(int fractionalBits, int depth, int integerBits, int specialPrimes)
{
  // A value below 2^integerBits at scale 2^fractionalBits must stay below q0/2 to keep its sign at chain
  // index 0: one bit above fractional plus integer bits.
  const int firstBits = fractionalBits + integerBits + 1;
  vector<int> bits;
  bits.push_back(firstBits);
  for (int i = 0; i < depth; ++i)
    bits.push_back(fractionalBits);
  // The special primes need not hold a sign: fractional plus integer bits keep the switching noise of the
  // first prime's digit at twice the rounding, and the modulus a bit shorter.
  for (int i = 0; i < specialPrimes; ++i)
    bits.push_back(fractionalBits + integerBits);
  return bits;
}

ckks::EncryptionParameters SealCkksContext::genParams(int polyDegree, int fractionalBits, int depth, int integerBits)
{
  vector<int> bits = genPrimeBitSizes(fractionalBits, depth, integerBits, 0);
  KeySwitchShape shape;
  shape.specialPrimeBits = fractionalBits + integerBits;
  return genParams(polyDegree, bits, shape);
}

ckks::EncryptionParameters SealCkksContext::genParams(int polyDegree, const vector<int>& dataPrimeBits,
                                                      KeySwitchShape shape)
{
  vector<int> bits = dataPrimeBits;
  bits.insert(bits.end(), static_cast<size_t>(shape.specialPrimes), shape.specialPrimeBits);
  vector<ckks::Modulus> primes = ckks::createPrimes(polyDegree, bits);
  vector<uint64_t> values;
  for (const ckks::Modulus& q : primes)
    values.push_back(q.value());
  return ckks::EncryptionParameters(polyDegree, values, static_cast<size_t>(shape.specialPrimes),
                                    static_cast<size_t>(shape.digitPrimes));
}

vector<int> SealCkksContext::dataPrimeBitsFor(const HeConfigRequirement& req) const
{
  int depth = req.multiplicationDepth;
  vector<int> bits = genPrimeBitSizes(req.fractionalPartPrecision, depth, req.integerPartPrecision, 0);
  if (!req.bootstrappable || !traits.getSupportsCKKSBootstrapping() || depth < 1)
    return withFirstPrimeHeadroom(req, bits);
  // Where the evaluator will run: raised to the target plus the bootstrap's cost, whose levels lie just below.
  BootstrapConfig config = req.bootstrapConfig ? *req.bootstrapConfig : defaultBootstrapConfig();
  int cost = SealBootstrapUtils::getExpectedBSCost(config, req.numSlots);
  int encodingChainIndex = config.targetChainIndex == -1 || !req.bootstrapConfig ? depth : config.targetChainIndex + cost;
  encodingChainIndex = min(encodingChainIndex, depth);
  for (int i = max(1, encodingChainIndex - cost + 1); i <= encodingChainIndex; ++i)
    bits[static_cast<size_t>(i)] = max(bits[static_cast<size_t>(i)], bootstrapPrimeBits);
  // A first prime of fractional plus integer bits plus one holds the declared bound at q0 itself: the coarse pass must
  // scale it 2^12 down, and under 10 integer bits the fine pass cannot lift values near 1 the 2^10 its
  // precision needs. Where the headroom fits in a prime, q0 takes it: bounds of a bit or so then bootstrap in
  // one pass, wider ones in a coarse pass that holds them unscaled and a fully lifted one (see
  // BootstrapPasses); at full size 40/8 went from 22.2 / 19.2 bits (mean / worst) to
  // 24.0 / 21.1, and faster. From 10 integer bits the lift is whole already: a wider q0 still gained about 2
  // bits at 37/10, but took a level, and from the profile optimiser's deepest 128-bit chain a fractional bit,
  // for no pass saved.
  static_assert(BootstrapPasses::widestPrimeBits == bootstrapPrimeBits, "one widest prime");
  bits[0] = BootstrapPasses::firstPrimeBits(req.fractionalPartPrecision, req.integerPartPrecision);
  return withFirstPrimeHeadroom(req, bits);
}

vector<int> SealCkksContext::withFirstPrimeHeadroom(const HeConfigRequirement& req, vector<int> bits) const
{
  // The engine takes the largest prime of a width that is 1 modulo twice the degree: narrow ones lie far below
  // their power of two at large degrees, and a scale of exactly 2^frac (depth 0, or without accurate scaling)
  // leaves a prime of frac + int + 1 bits always short. A bit more then, where a prime can have it.
  const int signedBits = req.fractionalPartPrecision + req.integerPartPrecision + 1;
  if (req.numSlots >= 1 && bits[0] == signedBits && signedBits < maxPrimeBits && firstPrimeFallsShort(req, bits))
    ++bits[0];
  return bits;
}

SealCkksContext::KeySwitchShape SealCkksContext::keySwitchShapeFor(const HeConfigRequirement& req) const
{
  KeySwitchShape shape;
  // One special prime of fractional plus integer bits: it holds no sign, and keeps the switching noise of the
  // first prime's digit at twice the rounding.
  shape.specialPrimeBits = req.fractionalPartPrecision + req.integerPartPrecision;
  int depth = req.multiplicationDepth;
  if (!req.bootstrappable || depth < 1)
    return shape;
  vector<int> bits = dataPrimeBitsFor(req);
  long long dataBits = 0;
  for (int b : bits)
    dataBits += b;
  int dataPrimes = static_cast<int>(bits.size());
  long long bound = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  // A first prime a bit wider than the special primes changes only how many of them the digits need.
  shape.specialPrimeBits = bootstrapPrimeBits;
  // Fewest digits first: each digit costs a key part and a base extension per key switch, while the
  // special primes must together exceed the largest digit to keep the switching noise below the scale.
  // Beyond six digits the keys grow too large for degree 2^16 (every rotation key holds a part per digit),
  // so a chain that needs more is not offered.
  const int maxDigits = 6;
  for (int digits = min(3, dataPrimes); digits <= min(maxDigits, dataPrimes); ++digits) {
    shape.digitPrimes = (dataPrimes + digits - 1) / digits;
    int largestDigitBits = 0;
    for (int first = 0; first < dataPrimes; first += shape.digitPrimes) {
      int digitBits = 0;
      for (int i = first; i < min(dataPrimes, first + shape.digitPrimes); ++i)
        digitBits += bits[static_cast<size_t>(i)];
      largestDigitBits = max(largestDigitBits, digitBits);
    }
    shape.specialPrimes = (largestDigitBits + shape.specialPrimeBits - 1) / shape.specialPrimeBits;
    if (dataBits + static_cast<long long>(shape.specialPrimes) * shape.specialPrimeBits <= bound)
      break;
  }
  return shape;
}

long long SealCkksContext::modulusBitsFor(const HeConfigRequirement& req) const
{
  long long total = 0;
  const vector<int> bits = dataPrimeBitsFor(req);
  for (int b : bits)
    total += b;
  KeySwitchShape shape = keySwitchShapeFor(req);
  return total + static_cast<long long>(shape.specialPrimes) * shape.specialPrimeBits;
}

int SealCkksContext::getMaxPolyModulusLength(int s, int polyDegree) const
{
  if (s == 0)
    return INT_MAX;
  if (s > 256)
    throw invalid_argument("Security level above 256 not supported");
  ckks::SecurityLevel level = s <= 128   ? ckks::SecurityLevel::tc128
                              : s <= 192 ? ckks::SecurityLevel::tc192
                                         : ckks::SecurityLevel::tc256;
  if (polyDegree <= 0)
    return 0;
  return ckks::SecurityTable::maxModulusBits(static_cast<size_t>(polyDegree), level);
}

bool SealCkksContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  // Whatever is called feasible here init builds: the engine must also find every prime the chain names.
  return fitsModulusRules(req) && primeShortage(req, false).empty();
}

bool SealCkksContext::fitsModulusRules(const HeConfigRequirement& req, bool chainIndexZero) const
{
  // Negative counts are the caller's error; slot counts and depths this engine cannot build are only infeasible,
  // and the reasons below name them in its own terms.
  HeConfigRequirement::requireCount("num_slots", req.numSlots, true);
  HeConfigRequirement::requireCount("multiplication_depth", req.multiplicationDepth, true);
  HeConfigRequirement::requireCount("fractional_part_precision", req.fractionalPartPrecision, true);
  HeConfigRequirement::requireCount("integer_part_precision", req.integerPartPrecision, true);
  const string unset = req.unsetField();
  if (!unset.empty())
    throw invalid_argument("Given configuration requirement is not complete: " + unset + " is not set (-1)");
  int frac = req.fractionalPartPrecision;
  int intBits = req.integerPartPrecision;
  if (!precisionFault(frac, intBits).empty() || !slotCountFault(req.numSlots).empty() ||
      !keyMemoryFault(req).empty())
    return false;
  // Bootstrapping encodes its transforms for the accurate scales.
  if (req.bootstrappable && !useAccurateScaling)
    return false;
  // The total bit count of the modulus genParams would build without bootstrapping: its least first, from the
  // counts alone.
  const int bound = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  if (plainModulusBits(frac, req.multiplicationDepth, intBits) > bound)
    return false;
  HeConfigRequirement plain = req;
  plain.bootstrappable = false;
  if (modulusBitsFor(plain) > bound)
    return false;
  if (!req.bootstrappable)
    return !chainIndexZero || chainFault(req).empty();
  if (!traits.getSupportsCKKSBootstrapping() || !bootstrapSplitFault(frac, intBits).empty())
    return false;
  BootstrapConfig config = defaultBootstrapConfig();
  if (req.bootstrapConfig) {
    config = *req.bootstrapConfig;
    if (config.targetChainIndex == -1)
      config.targetChainIndex = 1;
  } else {
    // The context chooses its own target then: a chain that leaves fewer chain indexes after bootstrapping
    // than the simulated back ends grant is of no use to the models that would run on it.
    config.minChainIndexForBootstrapping = -1;
    config.targetChainIndex = SealBootstrapUtils::defaultTargetChainIndex;
  }
  if (config.bootstrapRange != 0)
    return false;
  if (req.multiplicationDepth - SealBootstrapUtils::getExpectedBSCost(config, req.numSlots) < config.targetChainIndex)
    return false;
  // Bootstrappable parameters carry several special primes: count the ones really used.
  return modulusBitsFor(req) <= bound &&
         (!chainIndexZero || chainFault(req).empty());
}

string SealCkksContext::infeasibilityReason(const HeConfigRequirement& req) const
{
  const int frac = req.fractionalPartPrecision;
  const int intBits = req.integerPartPrecision;
  ostringstream why;
  const string fault = precisionFault(frac, intBits);
  if (!fault.empty())
    return ": " + fault;
  const string slots = slotCountFault(req.numSlots);
  if (!slots.empty())
    return ": " + slots;
  if (req.bootstrappable && !useAccurateScaling)
    return ": bootstrapping needs accurate scaling (set_use_accurate_scaling(True), the default)";
  if (req.bootstrappable && !bootstrapSplitFault(frac, intBits).empty())
    return ": " + bootstrapSplitFault(frac, intBits);
  const int bound = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  const string where = to_string(req.numSlots) + " slots at " + to_string(req.securityLevel) + "-bit security";
  if (bound == 0)
    return ": " + where + " are not offered; the slot count must be a power of two from 512 to 32768";
  const string memory = keyMemoryFault(req);
  if (!memory.empty())
    return ": " + memory;
  if (fitsModulusRules(req)) {
    const string shortage = primeShortage(req);
    return shortage.empty() ? "" : ": " + shortage;
  }
  HeConfigRequirement plain = req;
  plain.bootstrappable = false;
  const long long total = modulusBitsFor(plain);
  if (!req.bootstrappable && total <= bound && !chainFault(req).empty())
    return ": " + chainFault(req);
  if (total > bound) {
    const long long needed = total;
    const int best = getBestFeasibleMulDepth(plain);
    why << ": depth " << req.multiplicationDepth << " with " << frac << " fractional and " << intBits
        << " integer bits needs a modulus of " << needed << " bits, and " << where << " allow at most " << bound;
    if (best >= 0)
      why << "; the largest feasible depth there is " << best;
    else
      why << "; no depth fits: use more slots or fewer bits";
    return why.str();
  }
  if (!traits.getSupportsCKKSBootstrapping())
    return ": this context does not bootstrap";
  if (req.bootstrapConfig && req.bootstrapConfig->bootstrapRange != 0)
    return ": the bootstrap range must be 0";
  // What chain index 0 holds matters once the bootstrapping fits; before, what would fit says more.
  if (fitsModulusRules(req, false) && !chainFault(req).empty())
    return ": " + chainFault(req);
  // The smallest slot count, and at it the smallest depth, at which bootstrapping fits with these bits.
  why << ": bootstrapping does not fit in depth " << req.multiplicationDepth << " at " << where;
  HeConfigRequirement probe = req;
  for (int slots = 512; slots <= 32768; slots *= 2) {
    probe.numSlots = slots;
    for (int depth = 1; depth <= 60; ++depth) {
      probe.multiplicationDepth = depth;
      if (isConfigRequirementFeasible(probe)) {
        why << "; with " << frac << " fractional and " << intBits << " integer bits at " << req.securityLevel
            << "-bit security it needs at least " << slots << " slots and a depth of at least " << depth;
        HeConfigRequirement sameSlots = req;
        for (int d = 1; d <= 60 && slots < req.numSlots; ++d) {
          sameSlots.multiplicationDepth = d;
          if (isConfigRequirementFeasible(sameSlots)) {
            why << " (" << d << " at " << req.numSlots << " slots)";
            break;
          }
        }
        return why.str();
      }
    }
  }
  why << "; it fits at no slot count with " << frac << " fractional and " << intBits << " integer bits";
  return why.str();
}

int SealCkksContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.multiplicationDepth != -1);
  always_assert(req.integerPartPrecision != -1);
  int m = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  long long byModulus = (static_cast<long long>(m) - plainModulusBits(0, req.multiplicationDepth, req.integerPartPrecision)) /
                        (req.multiplicationDepth + 2);
  int frac = static_cast<int>(min<long long>(maxPrimeBits - 1 - req.integerPartPrecision, byModulus));
  // The special primes of bootstrappable parameters grow with the primes, a first prime may take a bit more,
  // and narrow primes run out at many slots: walk down to a precision whose chain the engine can build.
  HeConfigRequirement probe = req;
  for (; frac > 0; --frac) {
    probe.fractionalPartPrecision = frac;
    if (modulusBitsFor(probe) <= m && primeShortage(probe, false).empty() &&
        (req.bootstrappable || chainFault(probe).empty()))
      return frac;
  }
  return frac;
}

int SealCkksContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  int depth = 30;
  const int m = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  if (req.securityLevel != 0) {
    if (req.fractionalPartPrecision == 0)
      return -1;
    int q = static_cast<int>((m - plainModulusBits(0, 0, req.integerPartPrecision)) / req.fractionalPartPrecision);
    depth = q >= 2 ? q - 2 : -1;
  }
  // Deeper chains of bootstrappable parameters need more special primes, and every chain more primes of its
  // narrow sizes, which run out at many slots: walk down to a depth the engine can build.
  HeConfigRequirement probe = req;
  for (; depth >= 0; --depth) {
    probe.multiplicationDepth = depth;
    if (modulusBitsFor(probe) <= m && primeShortage(probe, false).empty() &&
        (req.bootstrappable || chainFault(probe).empty()))
      return depth;
  }
  return -1;
}

int SealCkksContext::getDeepestFeasibleMulDepth(int numSlots, int securityLevel, int maxDepth) const
{
  // A chain one level deeper needs every prime of this one and one more, so the deepest feasible depth is the
  // first one from the top that some precision builds.
  for (int depth = maxDepth; depth >= 0; --depth)
    for (int frac = 1; frac <= 60; ++frac)
      for (int intBits = 0; frac + intBits <= 60; ++intBits) {
        HeConfigRequirement req = HeConfigRequirement::insecure(numSlots, depth, frac, intBits);
        req.securityLevel = securityLevel;
        if (isConfigRequirementFeasible(req))
          return depth;
      }
  return -1;
}

int SealCkksContext::slotCount() const
{
  validateInit();
  return static_cast<int>(sealContext->slotCount());
}

int SealCkksContext::getTopChainIndex() const
{
  if (sealContext == nullptr)
    throw runtime_error("This context has not been initialized");
  return static_cast<int>(sealContext->topChainIndex());
}

SealCkksContext::ParmsId SealCkksContext::getParmsId(int chainIndex) const
{
  if (sealContext == nullptr)
    throw runtime_error("This context has not been initialized");
  if (chainIndex < 0)
    chainIndex = 0;
  if (chainIndex > getTopChainIndex() + 1)
    throw invalid_argument("illegal chain index count");
  return sealContext->level(static_cast<size_t>(chainIndex)).parmsId;
}

int SealCkksContext::getBitCountAtChainIndex(int i) const
{
  return ckks::EncryptionParameters::bitCount(encryptionParams->primes().at(i));
}

int SealCkksContext::getTotalBitCountAtChainIndex(int i) const
{
  int total = 0;
  for (int j = 0; j <= i; ++j)
    total += getBitCountAtChainIndex(j);
  return total;
}

shared_ptr<vector<uint64_t>> SealCkksContext::getModulusChain() const
{
  if (sealContext == nullptr)
    throw runtime_error("Context not set");
  const vector<uint64_t>& primes = encryptionParams->primes();
  return make_shared<vector<uint64_t>>(primes.begin(), primes.begin() + encryptionParams->dataPrimeCount());
}

void SealCkksContext::initAccurateScalesTable()
{
  always_assert(getUseAccurateScaling() && accurateScalesTable.empty());
  int top = getTopChainIndex();
  const vector<uint64_t>& q = encryptionParams->primes();
  // The data levels: the primes of the fractional precision from chain index 1 up (all of them, unless a
  // bootstrap's wider primes lie above).
  int dataTop = 0;
  while (dataTop < top &&
         ckks::EncryptionParameters::bitCount(q[static_cast<size_t>(dataTop) + 1]) ==
             heConfigRequirement.fractionalPartPrecision)
    ++dataTop;
  // The scales satisfy s[i - 1] = s[i]^2 / q[i], so that squaring and rescaling walks down the
  // table, and the bottom scale equals the scale at the top of the data levels: a weighted geometric mean
  // of their primes. Without data levels (depth 0) the requested precision's scale is kept.
  double bottomScale = dataTop > 0 ? 1.0 : getDefaultScale();
  if (dataTop > 0) {
    double denominator = std::ldexp(1.0, dataTop) - 1.0;
    for (int i = 1; i <= dataTop; ++i)
      bottomScale *= std::pow(static_cast<double>(q[i]), std::ldexp(1.0, i - 1) / denominator);
  }
  // Built upwards, s[i] = sqrt(s[i - 1] q[i]), which halves rounding errors at each level; built
  // downwards they would double, and a deep chain would reach absurd scales at its bottom. Above wider
  // primes the scales rise towards them.
  accurateScalesTable.assign(top + 1, 0.0);
  accurateScalesTable[0] = bottomScale;
  for (int i = 1; i <= top; ++i)
    accurateScalesTable[i] = std::sqrt(accurateScalesTable[i - 1] * static_cast<double>(q[i]));
  setDefaultScale(accurateScalesTable[dataTop]);
}

double SealCkksContext::getAccurateScale(int chainIndex) const
{
  if (sealContext == nullptr)
    throw runtime_error("This context has not been initialized");
  if (!useAccurateScaling)
    throw runtime_error("Accurate scaling is not enabled");
  always_assert((chainIndex >= 0) && (chainIndex <= getTopChainIndex()));
  if (accurateScalesTable.size() != static_cast<size_t>(getTopChainIndex() + 1))
    always_assert_fail("accurateScalesTable.size() == (getTopChainIndex() + 1)", __FILE__, __LINE__, __func__);
  return accurateScalesTable[chainIndex];
}

vector<double> SealCkksContext::getMaxAllowedValues() const
{
  validateInit();
  int a = roundHalfAway(std::log2(getDefaultScale()));
  int b = roundHalfAway(std::log2(static_cast<double>(encryptionParams->primes().at(0))));
  vector<double> res;
  // Two bits of headroom under the modulus, less one. At chain index 0 that is 2^(integer bits - 1) - 1 for a
  // first prime of fractional plus integer bits plus one (2^(integer bits - 2) - 1 on chains saved before it
  // took that bit), negative under one integer bit: 0 there says the index holds no value within that headroom.
  for (int i = 0; i <= getTopChainIndex(); ++i)
    res.push_back(std::max(0.0, std::pow(2.0, b - a - 2 + i * a) - 1));
  return res;
}

map<string, long long> SealCkksContext::getEstimatedMeasures() const
{
  string path = getResourcesDir() + "/optimizer/seal.json";
  if (!FileUtils::fileExists(path))
    throw runtime_error("SEAL measures file not found at: " + path);
  ifstream in = FileUtils::openIfstream(path, 0);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

int SealCkksContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  // One level above the bottom: a bootstrap spends it scaling the declared range into the part of q0 where
  // the modular reduction is linear (from chain index 0 only about 2^-10 of the range bootstraps).
  return 1;
}

int SealCkksContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  const BootstrapConfig& config = getBootstrapConfig();
  if (config.targetChainIndex != -1)
    return config.targetChainIndex;
  return getTopChainIndex() - SealBootstrapUtils::getExpectedBSCost(config, slotCount());
}

BootstrapConfig SealCkksContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  validateNotInit();
  req.assertComplete();
  always_assert(req.bootstrappable);
  always_assert(!req.bootstrapConfig.has_value());
  // Reached with a caller's explicit requirement too: refused as the context's creation would refuse it.
  if (!isConfigRequirementFeasible(req))
    throw invalid_argument("Given configuration requirement is not feasible" + infeasibilityReason(req));
  BootstrapConfig config = defaultBootstrapConfig();
  config.targetChainIndex = req.multiplicationDepth - SealBootstrapUtils::getExpectedBSCost(config, req.numSlots);
  config.minChainIndexForBootstrapping = 1;
  return config;
}

BootstrapConfig SealCkksContext::defaultBootstrapConfig()
{
  // The 14-term interpolant bounds a bootstrap to about 9 bits with a first prime 2^10 above the scale;
  // 20 terms reach about 21 bits for one more chain index.
  BootstrapConfig config;
  config.nT = 20;
  // The transforms are computed in a few seconds, while their encoded cache would take tens of GB at full
  // slots, be written to the working directory unasked and be read back from wherever that is.
  config.storeEncMatrices = false;
  config.loadEncMatrices = false;
  return config;
}

shared_ptr<HeContext> SealCkksContext::clone() const { return make_shared<SealCkksContext>(); }

shared_ptr<AbstractCiphertext> SealCkksContext::createAbstractCipher() const
{
  return make_shared<SealCkksCiphertext>(*this);
}

shared_ptr<AbstractPlaintext> SealCkksContext::createAbstractPlain() const
{
  return make_shared<SealCkksPlaintext>(*this);
}

shared_ptr<AbstractEncoder> SealCkksContext::getEncoder() const { return make_shared<SealCkksEncoder>(*this); }

shared_ptr<AbstractBootstrapEvaluator>
SealCkksContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return make_shared<SealBootstrapEvaluator>(*this, config);
}

const shared_ptr<const ckks::CkksContext>& SealCkksContext::getSealContext() const
{
  if (sealContext == nullptr)
    throw runtime_error("This context has not been initialized");
  return sealContext;
}

const ckks::Evaluator& SealCkksContext::getEvaluator() const
{
  if (evaluator == nullptr)
    throw runtime_error("This context has not been initialized");
  return *evaluator;
}

const ckks::Encoder& SealCkksContext::getCkksEncoder() const
{
  if (ckksEncoder == nullptr)
    throw runtime_error("This context has not been initialized");
  return *ckksEncoder;
}

const ckks::Encryptor& SealCkksContext::getEncryptor() const
{
  if (encryptor == nullptr)
    throw runtime_error("This SealCkksContext doesn't have an encryptor");
  return *encryptor;
}

const ckks::RelinKeys& SealCkksContext::getRelinKeys() const
{
  if (relinKeys == nullptr)
    throw runtime_error("This SealCkksContext doesn't have reliniarization keys");
  return *relinKeys;
}

const ckks::GaloisKeys& SealCkksContext::getGalKeys() const
{
  if (galKeys == nullptr)
    throw runtime_error("This SealCkksContext doesn't have galois keys");
  return *galKeys;
}

const ckks::Decryptor& SealCkksContext::getDecryptor() const
{
  if (decryptor == nullptr)
    throw runtime_error("This context has no secret key");
  return *decryptor;
}

void SealCkksContext::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (sealContext == nullptr) {
    out << "uninitialized SEAL CKKS context" << endl;
    return;
  }
  if (verbosity <= VERBOSITY_REGULAR) {
    out << "context SealCkksContext";
    if (!title.empty())
      out << " " << title;
    out << ": slots=" << slotCount() << ", security=" << securityLevel << endl;
    return;
  }
  const string line(53, '=');
  const ckks::ContextLevel& keyLevel = sealContext->keyLevel();
  const vector<uint64_t>& primes = encryptionParams->primes();
  out << line << endl;
  out << (title.empty() ? string("SEAL-CKKS-SDK Context") : "SEAL-CKKS-SDK Context: " + title) << endl;
  out << line << endl;
  out << "polyDegree                   : " << sealContext->polyDegree() << endl;
  out << "Default scale                : 2^" << std::round(std::log2(getDefaultScale())) << endl;
  out << "slots                        : " << slotCount() << endl;
  out << "SecurityLevel                : " << securityLevel << endl;
  out << "chain index                  : " << keyLevel.chainIndex << endl;
  out << "coeff_modulus_size           : " << primes.size() << endl;
  out << "total_coeff_modulus_bit_count: " << keyLevel.totalBits << endl;
  out << "modulusChainBits={";
  for (uint64_t q : primes)
    out << " " << ckks::EncryptionParameters::bitCount(q);
  out << " }" << endl;
  out << "coeff_modulus={";
  for (size_t i = 0; i < primes.size(); ++i)
    out << (i == 0 ? " " : ", ") << primes[i];
  out << " }" << endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "total_coeff_modulus={";
    for (size_t i = 0; i < keyLevel.modulusProduct.size(); ++i)
      out << (i == 0 ? " " : ", ") << keyLevel.modulusProduct[i];
    out << " }" << endl;
  }
  out << line << endl;
}

void SealCkksContext::print(ostream& out) const
{
  if (sealContext == nullptr) {
    out << "Context not set" << endl;
    return;
  }
  const vector<uint64_t>& primes = encryptionParams->primes();
  out << "CKKS" << endl;
  out << "\tpoly_modulus_degree: " << sealContext->polyDegree() << endl;
  out << "\tcoeff_modulus size: " << sealContext->keyLevel().totalBits << " (";
  for (size_t i = 0; i < primes.size(); ++i)
    out << (i == 0 ? "" : " + ") << ckks::EncryptionParameters::bitCount(primes[i]);
  out << ") bits" << endl;
  out << "\tslot count: " << slotCount() << endl;
}

} // namespace ulvarix
