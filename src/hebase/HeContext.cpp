#include "hebase/HeContext.h"

#include "hebase/AbstractFunctionEvaluator.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/BootstrapPasses.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

using namespace std;

namespace ulvarix {

namespace {

// Context ids come from the operating system's generator: two contexts made at the same moment must not share
// an id, and the process-wide rand() sequence is not ours to reseed. Kept non-negative, as ids always were.
int drawContextId()
{
  random_device device("/dev/urandom");
  return static_cast<int>(device() & 0x7fffffffu);
}

} // namespace

HeContext::~HeContext() = default;

void HeContext::init(const HeConfigRequirement& req)
{
  if (initialized)
    throw runtime_error("HE context has already been initialized");
  req.requireCounts(true);
  req.requireBootstrapFlagsAgree();
  heConfigRequirement = getActualConfigRequirement(req);
  setDefaultDevice(req.defaultDeviceType, req.defaultDeviceId, req.hybridDeviceUtilization);
  heConfigRequirement.publicFunctions.validate();
  if (!publicFunctionsSupported(heConfigRequirement.publicFunctions))
    throw invalid_argument("the given PublicFunctions object is not supported by this HeContext");
  if (heConfigRequirement.publicFunctions.rotate == CUSTOM_ROTATIONS)
    initRotateDependencyMapper({});
  if (heConfigRequirement.multiPartyConfig) {
    // Every participant of one set-up derives the same id.
    contextId = 0;
    for (int id : heConfigRequirement.multiPartyConfig->keyOwnersIds)
      contextId ^= id;
  } else {
    contextId = drawContextId();
  }
  initialized = true;
}

void HeContext::requireSameContext(const HeContext& other) const
{
  if (this != &other && contextId != other.contextId)
    throw invalid_argument("The objects belong to two different contexts (context ids " + to_string(contextId) +
                           " and " + to_string(other.contextId) +
                           "): ciphertexts, plaintexts and encoders combine only with those of their own context");
}

void HeContext::initForGenericPacking(bool light) { init(getConfigRequirementForGenericPacking(light)); }

void HeContext::validateInit() const
{
  if (!initialized)
    throw runtime_error("HE context has not been initialized yet");
}

void HeContext::validateNotInit() const
{
  if (initialized)
    throw runtime_error("HE context has already been initialized");
}

HeConfigRequirement HeContext::getActualConfigRequirement(const HeConfigRequirement& req) const
{
  HeConfigRequirement res = req;
  if (req.bootstrappable && !req.bootstrapConfig)
    res.bootstrapConfig = getBootstrapChainIndexes(req);
  return res;
}

HeConfigRequirement HeContext::getConfigRequirementForGenericPacking(bool light, int securityLevel) const
{
  HeConfigRequirement req;
  // The slots and depth are the 128-bit context's at 128 bits and below (an insecure one differs in its keys
  // only); a higher level needs a context of its own, chosen the same way at that level.
  req.securityLevel = max(securityLevel, 128);
  req.fractionalPartPrecision = 40;
  req.integerPartPrecision = 10;
  if (light) {
    req.multiplicationDepth = 10;
    req.numSlots = getMinFeasibleNumSlots(req);
  } else {
    req.numSlots = getMaxSupportedNumSlots();
    if (traits.supports_bootstrap_utils) {
      req.bootstrappable = true;
      req.automaticBootstrapping = true;
    }
    req.multiplicationDepth = getBestFeasibleMulDepth(req);
  }
  if (req.numSlots <= 0 || req.multiplicationDepth <= 0 || !isConfigRequirementFeasible(req)) {
    if (req.securityLevel == 128)
      throw runtime_error("Internal error: no feasible HE context for generic packing for " +
                          getContextFileHeaderCode());
    throw invalid_argument(string("No ") + (light ? "light " : "") + "context for generically packed inputs is "
                           "feasible at security level " + to_string(securityLevel) + " with " +
                           getContextFileHeaderCode() + ": set security level 128, " +
                           (light ? "" : "or the light packing, ") + "or give a requirement of your own with "
                           "set_explicit_he_config_requirement_for_generic_packing");
  }
  req.securityLevel = securityLevel;
  return req;
}

int HeContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  throw runtime_error("getBestFeasibleFractionalPartPrecision is not implemented");
}

int HeContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  throw runtime_error("getBestFeasibleMulDepth is not implemented");
}

int HeContext::getMinFeasibleNumSlots(const HeConfigRequirement& req) const
{
  if (req.fractionalPartPrecision == -1 || req.integerPartPrecision == -1 || req.multiplicationDepth == -1)
    throw invalid_argument("getMinFeasibleNumSlots() expects all of the requirement's parametrs aside from "
                           "\"numSlots\" to be set.");
  HeConfigRequirement copy = req;
  for (int slots = 4; slots <= 65536; slots *= 2) {
    copy.numSlots = slots;
    if (isConfigRequirementFeasible(copy))
      return slots;
  }
  return -1;
}

shared_ptr<AbstractMessage> HeContext::createAbstractMessage() const { return make_shared<VectorMessage>(*this); }

shared_ptr<AbstractFunctionEvaluator> HeContext::getFunctionEvaluator()
{
  return make_shared<AbstractFunctionEvaluator>(*this);
}

shared_ptr<AbstractBitwiseEvaluator> HeContext::getBitwiseEvaluator() const
{
  throw runtime_error("This HeContext cannot provide BitwiseEvaluator");
}

shared_ptr<MultiPartyUtils> HeContext::getMultiPartyUtils()
{
  throw runtime_error("This HeContext cannot provide MultiPartyUtils");
}

shared_ptr<const MultiPartyUtils> HeContext::getMultiPartyUtils() const
{
  throw runtime_error("This HeContext cannot provide MultiPartyUtils");
}

shared_ptr<AbstractBootstrapEvaluator> HeContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  throw runtime_error("This HE context does not support bootstrap");
}

void HeContext::printSignature(ostream& out) const
{
  CURRENT_VERSION.debugPrint("", VERBOSITY_REGULAR, out);
  out << endl;
  out << getLibraryName();
  if (getLibraryName() != getSchemeName())
    out << " " << getSchemeName();
  out << " context. Context id=" << contextId;
  if (initialized)
    out << (hasSecretKey() ? " (WITH SECRET KEY)" : " (NO SECRET KEY)");
  else
    out << " (not initialized)";
  out << endl;
}

void HeContext::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << endl;
  printSignature(out);
}

shared_ptr<vector<uint64_t>> HeContext::getModulusChain() const
{
  throw runtime_error("getModulusChain() not implemented");
}

void HeContext::setModulusChain(const shared_ptr<vector<uint64_t>>& modulusChain)
{
  throw runtime_error("setModulusChain() not implemented");
}

int HeContext::getNumDevicesOfType(DeviceType type) const { return type == DEVICE_CPU ? 1 : 0; }

void HeContext::setDefaultDevice(DeviceType type, int deviceId, bool hybridUtilization)
{
  defaultDevice = {type, deviceId};
  if (type != DEVICE_CPU && hybridUtilization)
    throw runtime_error("Hybrid utilization of different device types is applicable only for DEVICE_CPU as the "
                        "default device type");
  hybridDeviceUtilization = hybridUtilization;
}

map<string, long long> HeContext::getEstimatedMeasures() const
{
  throw runtime_error("HeContext::getEstimatedMeasures is not implemented");
}

vector<double> HeContext::getMaxAllowedValues() const
{
  throw runtime_error("HeContext::getMaxAllowedValues not implemented");
}

double HeContext::getMaxAllowedValueByRange(int higherChainIndex, int lowerChainIndex) const
{
  if (lowerChainIndex > higherChainIndex)
    throw runtime_error("When getting max allowed values by range, the lower chain index must not be higher than "
                        "the higher chain index");
  vector<double> values = getMaxAllowedValues();
  if (lowerChainIndex < 0 || static_cast<size_t>(higherChainIndex) > values.size() ||
      static_cast<size_t>(lowerChainIndex) >= values.size())
    throw out_of_range("Chain index out of the range of the maximal allowed values");
  if (lowerChainIndex == higherChainIndex)
    return values[lowerChainIndex];
  return *max_element(values.begin() + lowerChainIndex, values.begin() + higherChainIndex);
}

double HeContext::getMaxAllowedValue(int chainIndex) const { return getMaxAllowedValues().at(chainIndex); }

double HeContext::getMaxAllowedBsValue() const
{
  throw runtime_error("HeContext::getMaxAllowedBsValue not implemented");
}

shared_ptr<HeContext> HeContext::clone() const { throw runtime_error("clone not implemented for this context"); }

double HeContext::getAccurateScale(int chainIndex) const
{
  throw runtime_error("getAccurateScale not implemented for this context");
}

int HeContext::getMinChainIndexForBootstrapping() const
{
  throw runtime_error("getMinChainIndexForBootstrapping is not implemented");
}

int HeContext::getChainIndexAfterBootstrapping() const
{
  throw runtime_error("getChainIndexAfterBootstrapping is not implemented");
}

double HeContext::getBootstrapErrorBound(bool complexData) const
{
  const HeConfigRequirement& req = heConfigRequirement;
  if (!getBootstrappable() || req.fractionalPartPrecision <= 0 || req.integerPartPrecision < 0)
    return 0;
  const int f = req.fractionalPartPrecision;
  const int i = req.integerPartPrecision;
  const int passes = BootstrapPasses::passCount(req, -1);
  // Measured (tools/bootstrap_error_by_magnitude.py) at 512 to 32768 slots: the precision the bootstrap states,
  // 2^-min(20, f - 14), and at narrow scales up to 27 units of the fresh noise S 2^-f on chains that take two
  // passes for the declared range (8192 slots, 22/10), up to 72 on those that take one (8192 slots, 22/1); a
  // relative term covers the values' size.
  const double slotUnits = passes == 1 ? 256.0 : 64.0;
  double bound = 4 * std::ldexp(1.0, -std::min(20, f - 14)) + slotUnits * slotCount() * std::ldexp(1.0, -f) +
                 std::ldexp(1.0, i - f - 4);
  // The modular reduction is a sine, t - (2 pi)^2 t^3 / (6 q0^2) + ..., taken on each coefficient, not on each
  // slot: its cubic error reaches a slot in full where one coefficient carries the whole of it (a constant
  // tile is coefficient 0 alone). Coefficients stay below the largest slot (sqrt(2) 2^I for complex values,
  // each part below 2^I) and their ninth powers add up to no more than one at that limit would give. One pass
  // holds the range 2^12 below q0: k 2^(I - 24) with k = (2 pi)^2 / 6, 2^(I - 21.3). Two passes leave the first
  // one's cubic error, k 2^(I - 24), to a second pass that lifts values near 1 to 2^10 below q0, whose own
  // cubic error is k^4 2^(3I - 92), 2^(3I - 81.1) (measured to within 15% by constant tiles of 0.999 2^I at
  // 512 slots); from chain index 0, the bound that index holds keeps it lower. Both are taken 4 to 5 times
  // over; for complex values, whose coefficients reach sqrt(2) times further (the one-pass term cubed, the
  // two-pass one to the ninth power), 6 to 7 times.
  if (passes == 1)
    bound += std::ldexp(1.0, i - 19 + (complexData ? 2 : 0));
  else if (passes == 2)
    bound += std::ldexp(1.0, 3 * i - 79 + (complexData ? 5 : 0));
  return bound;
}

BootstrapConfig HeContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  throw runtime_error("getBootstrapChainIndexes given HeConfigRequirement is not implemented");
}

int HeContext::getMinSupportedNumSlots() const { throw runtime_error("getMinSupportedNumSlots is not implemented"); }

int HeContext::getMaxSupportedNumSlots() const
{
  throw runtime_error("HeContext::getMaxSupportedNumSlots is not implemented");
}

bool HeContext::isRotationExist(int rotation) const
{
  throw runtime_error("HeContext::isRotationExist is not implemented");
}

void HeContext::genRotKeysFromHierarchicalKeys() { throw runtime_error("genHierarchicalRotKeys is not implemented"); }

const BootstrapConfig& HeContext::getBootstrapConfig() const
{
  if (!getBootstrappable())
    throw runtime_error("This HE context does not support bootstrap");
  always_assert(getHeConfigRequirement().bootstrapConfig.has_value());
  return *heConfigRequirement.bootstrapConfig;
}

void HeContext::setAutomaticBootstrapping(bool automaticBootstrapping)
{
  if (automaticBootstrapping && !getBootstrappable())
    throw runtime_error("This HeContext does not support bootstrapping.");
  heConfigRequirement.automaticBootstrapping = automaticBootstrapping;
}

void HeContext::initBootstrap()
{
  if (!getBootstrappable()) {
    always_assert(!getAutomaticBootstrapping());
    return;
  }
  always_assert(traits.getSupportsCKKSBootstrapping());
  if (!heConfigRequirement.bootstrapConfig)
    heConfigRequirement.bootstrapConfig.emplace();
  initBootstrapEvaluator();
  heConfigRequirement.bootstrapConfig->minChainIndexForBootstrapping = getMinChainIndexForBootstrapping();
  heConfigRequirement.bootstrapConfig->targetChainIndex = getChainIndexAfterBootstrapping();
}

void HeContext::initBootstrapEvaluator()
{
  if (!getBootstrappable())
    return;
  bootstrapEvaluator = make_shared<BootstrapEvaluator>(*this, getBootstrapConfig());
}

BootstrapEvaluator& HeContext::getBootstrapEvaluator() const
{
  if (!getBootstrappable())
    throw runtime_error("This HE context does not support bootstrap");
  always_assert(bootstrapEvaluator != nullptr);
  return *bootstrapEvaluator;
}

void HeContext::initRotateDependencyMapper(const vector<int>& steps)
{
  int numSlots = heConfigRequirement.numSlots;
  const PublicFunctions& pf = heConfigRequirement.publicFunctions;
  if (numSlots != -1) {
    rotateDependencyMapper.init(numSlots, steps.empty() ? pf.rotationSteps : steps);
    return;
  }
  string lib = getLibraryName();
  bool pexlon = lib == PEXLON_LIBRARY_NAME || lib == "DEBUG:" + PEXLON_LIBRARY_NAME;
  if (pexlon && steps.empty() && pf.rotate == DEFAULT_ROTATIONS)
    return;
  throw runtime_error("Internal error: invalid numSlots: -1");
}

bool HeContext::composeRotate(int rotation, vector<int>& steps) const
{
  return rotateDependencyMapper.composeRotate(rotation, steps);
}

bool HeContext::canComposeRotate(int rotation) const { return rotateDependencyMapper.canComposeRotate(rotation); }

map<string, shared_ptr<const HeContext>>& HeContext::getRegisteredHeContextMap()
{
  static map<string, shared_ptr<const HeContext>> registry;
  return registry;
}

namespace {

// A mistyped name is mended from the list, so refusals name every registered one.
string registeredNamesText()
{
  string names;
  for (const auto& entry : HeContext::getRegisteredHeContextMap())
    names += (names.empty() ? "" : ", ") + entry.first;
  return "Registered names: " + names;
}

} // namespace

bool HeContext::internalRegisterContext(const HeContext* prototype)
{
  shared_ptr<const HeContext> owned(prototype);
  string key = prototype->getContextFileHeaderCode();
  auto& registry = getRegisteredHeContextMap();
  if (registry.count(key) > 0)
    throw runtime_error("Duplicate context " + key);
  registry[key] = owned;
  return true;
}

bool HeContext::isRegisteredHeContext(const string& name) { return getRegisteredHeContextMap().count(name) > 0; }

shared_ptr<HeContext> HeContext::getRegisteredHeContext(const string& name)
{
  auto& registry = getRegisteredHeContextMap();
  auto it = registry.find(name);
  if (it == registry.end())
    throw runtime_error("No registered HE context under the name " + name + ". " + registeredNamesText());
  return it->second->clone();
}

shared_ptr<HeContext> HeContext::create(const string& name, const HeConfigRequirement& req)
{
  shared_ptr<HeContext> he = getRegisteredHeContext(name);
  he->init(req);
  return he;
}

shared_ptr<HeContext> HeContext::create(const vector<string>& prioritizedNames)
{
  for (const string& name : prioritizedNames)
    if (isRegisteredHeContext(name))
      return getRegisteredHeContext(name);
  throw invalid_argument("No suitable HE context found. " + registeredNamesText());
}

} // namespace ulvarix
