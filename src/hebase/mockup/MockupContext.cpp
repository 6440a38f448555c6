/*
 * Configures the simulation and creates the objects that take part in it, each bound to this
 * context. Traits set here tell ciphertexts whether chain indices are explicit, which decides if
 * they check indexes and levels. Ciphertexts report their values back through updateSeenValues,
 * which keeps the largest magnitude per chain index. This watch starts only when limits are set
 * after init, and the ratio methods then compare what was seen with those limits. A stored -1
 * stands for nothing seen or no bootstrap limit set.
 */
#include "hebase/mockup/MockupContext.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace ulvarix {

namespace {

// The initializer runs during static initialization, so the registration needs no explicit call.
// The registered instance has not been through init.
const bool registered = HeContext::internalRegisterContext(new MockupContext());

// Keeps the old maximum when the new magnitude is not a number.
double maxKeepingOld(double old, double m) { return m > old ? m : old; }

} // namespace

MockupContext::MockupContext()
{
  traits.supports_bootstrap_utils = true;
  traits.supports_explicit_chain_indices = true;
  traits.supports_complex_numbers = true;
  traits.requiresChainIndexAlignment = true;
  traits.supportsValuesLimitation = true;
  traits.supportsBsValuesLimitation = true;
  traits.isMockup = true;
  traits.automatically_manages_chain_indices = false;
}

void MockupContext::saveImpl(std::ostream& out, const PublicFunctions& publicFunctions) const
{
  HeContext::saveImpl(out, publicFunctions);
  // Written after the base data; loadImpl depends on this position.
  BinIoUtils::writeBool(out, supportsChainIndices);
}

void MockupContext::loadImpl(std::istream& in)
{
  HeContext::loadImpl(in);
  bool b = BinIoUtils::readBool(in);
  // A loaded context starts without a secret key, and loadSecretKey accepts one only in that
  // state.
  secretKeyPresent = false;
  // Goes through the setter so that the traits follow the loaded flag.
  setSupportsChainIndices(b);
}

void MockupContext::init(const HeConfigRequirement& req)
{
  // Checked before anything is changed, so a refused requirement leaves the context untouched.
  if (!isConfigRequirementFeasible(req))
    throw std::invalid_argument("Given configuration requirement is not feasible: the mockup context counts, it "
                                "does not encrypt, and takes requirements of security level 0 only "
                                "(HeConfigRequirement.insecure); " +
                                std::to_string(req.securityLevel) + " was given");
  // The precisions left unset take the defaults, as on the real back end.
  HeContext::init(req.withDefaultPrecisions());
  secretKeyPresent = true;
  supportsChainIndices = true;
  // Comes after the base init, and only for chains that are to be bootstrapped.
  if (req.bootstrappable)
    initBootstrap();
}

bool MockupContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return req.securityLevel == 0;
}

// Plans where a bootstrap ends: the depth less the levels that it spends. If the cost were 12 and
// the depth 20, the target chain index would be 8. A returned target is never below
// defaultTargetChainIndex, because a smaller depth throws.
BootstrapConfig MockupContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  BootstrapConfig config = SealCkksContext::defaultBootstrapConfig();
  const int cost = SealBootstrapUtils::getExpectedBSCost(config, req.numSlots);
  config.minChainIndexForBootstrapping = 1;
  config.targetChainIndex = req.multiplicationDepth - cost;
  // As the real back end: a chain whose bootstrap leaves fewer chain indexes than the simulations grant is
  // refused.
  const int least = cost + SealBootstrapUtils::defaultTargetChainIndex;
  if (req.multiplicationDepth < least)
    throw std::invalid_argument("Given configuration requirement is not feasible: a bootstrappable chain of " +
                                std::to_string(req.numSlots) + " slots spends " + std::to_string(cost) +
                                " levels on the bootstrap and needs a multiplication depth of at least " +
                                std::to_string(least) + " (" + std::to_string(req.multiplicationDepth) + " given)");
  return config;
}

std::shared_ptr<AbstractCiphertext> MockupContext::createAbstractCipher() const
{
  return std::make_shared<MockupCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> MockupContext::createAbstractPlain() const
{
  return std::make_shared<MockupPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> MockupContext::getEncoder() const { return std::make_shared<MockupEncoder>(*this); }

std::shared_ptr<AbstractBootstrapEvaluator> MockupContext::createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const
{
  return std::make_shared<MockupBootstrapEvaluator>(*this, config);
}

void MockupContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << "Slots = " << slotCount() << std::endl;
}

std::shared_ptr<std::vector<uint64_t>> MockupContext::getModulusChain() const
{
  // Hands out a copy, so a caller's changes do not reach the context.
  return std::make_shared<std::vector<uint64_t>>(modulusChain);
}

// Copies the contents and dereferences the pointer unconditionally, so chain must not be null.
void MockupContext::setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain) { modulusChain = *chain; }

void MockupContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  if (!secretKeyPresent)
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
}

void MockupContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (secretKeyPresent)
    throw std::runtime_error("this HeContext already has a secret key");
  HeContext::loadSecretKey(in, seedOnly);
  // Set only after the base load has returned, so an exception leaves the context without a key
  // and loading can be tried again.
  secretKeyPresent = true;
}

std::string MockupContext::getLibraryName() const { return MOCKUP_LIBRARY_NAME; }

std::string MockupContext::getSchemeName() const { return MOCKUP_SCHEME_NAME; }

// The degree is twice the slot count, as CKKS packs half as many slots as the ring degree. With
// 8192 slots and top chain index 10 the scheme name is followed by _DEG16384_D10.
std::string MockupContext::getSignature() const
{
  return getSchemeName() + "_DEG" + std::to_string(2 * slotCount()) + "_D" + std::to_string(getTopChainIndex());
}

std::vector<double> MockupContext::getMaxAllowedValues() const
{
  validateInit();
  always_assert(traits.getSupportsValuesLimitation());
  if (!maxAllowedValues.empty())
    return maxAllowedValues;
  // With no limits set, each chain index from 0 to the top gets 100.0.
  return std::vector<double>(getTopChainIndex() + 1, 100.0);
}

double MockupContext::getMaxAllowedBsValue() const
{
  validateInit();
  always_assert(traits.getSupportsBsValuesLimitation());
  always_assert(getBootstrappable());
  // -1 means that no limit has been set, in which case 1.0 is used.
  return maxAllowedBsValue == -1 ? 1.0 : maxAllowedBsValue;
}

// Returns a fresh context that has not been initialized; no configuration, key or limit is carried
// over.
std::shared_ptr<HeContext> MockupContext::clone() const { return std::make_shared<MockupContext>(); }

double MockupContext::getAccurateScale(int) const { return getDefaultScale(); }

void MockupContext::imitateTraits(const HeTraits& other)
{
  TrackingContext::imitateTraits(other);
  // Set again after the base call, so the context stays marked as a mockup whatever traits it
  // imitates.
  traits.isMockup = true;
}

// Keeps the flag and the traits in step. Explicit chain indices and automatic management exclude
// each other, hence the inverted last line. When off, ciphertexts ignore setChainIndex and skip
// the chain index comparison.
void MockupContext::setSupportsChainIndices(bool b)
{
  supportsChainIndices = b;
  traits.supports_explicit_chain_indices = b;
  traits.requiresChainIndexAlignment = b;
  traits.supportsValuesLimitation = b;
  traits.supportsBsValuesLimitation = b;
  traits.automatically_manages_chain_indices = !b;
}

// Turns the watch on and restarts it. Element i is the limit for chain index i, so a top chain
// index of 3 needs exactly four values.
void MockupContext::setMaxAllowedValues(const std::vector<double>& maxValues)
{
  validateInit();
  always_assert(supportsChainIndices);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  // The condition text is what the assertion reports.
  always_assert(maxValues.size() == (getTopChainIndex() + 1));
#pragma GCC diagnostic pop
  trackingMaxValues = true;
  maxAllowedValues = maxValues;
  maxValuesSeen.assign(getTopChainIndex() + 1, -1.0);
}

void MockupContext::setMaxAllowedBsValue(double value)
{
  validateInit();
  always_assert(getBootstrappable());
  trackingMaxBsValues = true;
  maxAllowedBsValue = value;
  maxBsValueSeen = -1.0;
}

// Does nothing until limits are set. Otherwise raises the mark of one chain index to the largest
// magnitude in values: a slot of 3+4i counts as 5.
void MockupContext::updateSeenValues(const std::vector<std::complex<long double>>& values, int chainIndex) const
{
  if (!trackingMaxValues)
    return;
  // Starts below any magnitude, so an empty vector leaves the mark unchanged.
  double m = -1;
  for (const auto& v : values)
    m = maxKeepingOld(m, static_cast<double>(std::hypot(v.real(), v.imag())));
  // Taken only after the pass over the slots, so that other threads wait just for the short
  // update.
  std::lock_guard<std::mutex> lock(watchMutex);
  // at() throws std::out_of_range for a chain index outside 0 to the top.
  double& seen = maxValuesSeen.at(chainIndex);
  seen = maxKeepingOld(seen, m);
}

// Keeps a single maximum for all bootstrap inputs, whatever their chain index. A ciphertext of
// another back end makes the cast throw.
void MockupContext::updateBsSeenValues(const AbstractCiphertext& c) const
{
  if (!trackingMaxBsValues)
    return;
  const MockupCiphertext& mc = dynamic_cast<const MockupCiphertext&>(c);
  std::lock_guard<std::mutex> lock(watchMutex);
  for (const auto& v : mc.getRawVals())
    maxBsValueSeen = maxKeepingOld(maxBsValueSeen, static_cast<double>(std::hypot(v.real(), v.imag())));
}

std::vector<double> MockupContext::getMaxValuesSeen() const
{
  always_assert(trackingMaxValues);
  std::lock_guard<std::mutex> lock(watchMutex);
  return maxValuesSeen;
}

// Finds the chain index closest to its limit, or furthest over it. Marks of -1, 50 and 30 against
// limits of 100, 100 and 20 give 1.5: the first is skipped, the others yield 0.5 and 1.5. A result
// above 1 means that a limit was exceeded, and -1 that nothing was seen.
double MockupContext::getHighestSeenToMaxRatio() const
{
  always_assert(trackingMaxValues);
  double res = -1;
  for (int i = 0; i <= getTopChainIndex(); ++i)
    if (maxValuesSeen.at(i) != -1)
      res = std::max(res, maxValuesSeen.at(i) / maxAllowedValues.at(i));
  return res;
}

double MockupContext::getHighestBsSeenToMaxRatio() const
{
  always_assert(trackingMaxBsValues);
  // Without this test an unused watch would give a negative ratio that depends on the limit
  // instead of a plain -1.
  if (maxBsValueSeen == -1)
    return -1;
  return maxBsValueSeen / maxAllowedBsValue;
}

// Resets the marks between runs while the limits stay in force.
void MockupContext::clearMaxValuesSeen()
{
  always_assert(trackingMaxValues);
  maxValuesSeen.assign(getTopChainIndex() + 1, -1.0);
  if (trackingMaxBsValues)
    maxBsValueSeen = -1.0;
}

} // namespace ulvarix
