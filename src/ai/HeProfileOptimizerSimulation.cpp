// Evaluating one candidate layout by a dry run on a data-free context.

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ai/BatchUtils.h"
#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "ai/PlainTensorMetadata.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/NumbersExtractor.h"
#include "math/aes/AesUtils.h"
#include "math/bootstrap/BootstrapPasses.h"

using namespace std;

namespace ulvarix {

namespace {

// A simulated requirement leaves room for any model the optimiser can price.
const int SIMULATION_DEPTH = 100;
// Non-bootstrappable models start here, so consumption is measured downwards.
const int SIMULATION_BASE_CHAIN_INDEX = 99;

string describe(const HeConfigRequirement& req)
{
  return "(with " + to_string(req.numSlots) + " slots, security level " + to_string(req.securityLevel) +
         ", fractional precision " + to_string(req.fractionalPartPrecision) + " and integer precision " +
         to_string(req.integerPartPrecision) + ")";
}

} // namespace

int HeProfileOptimizer::valueBits(double largest) { return std::max(1, std::ilogb(largest) + 1); }

string HeProfileOptimizer::describeReach(int integerBits) const
{
  ostringstream s;
  s << "The network's values reach " << netValueReach->largest << " (at layer " << netValueReach->node
    << ", over inputs in [-1, 1]), past the 2^" << integerBits
    << " the requested integer precision holds: they would wrap and come back wrong. ";
  return s.str();
}

int HeProfileOptimizer::getOutputLevelsKept(const HeProfile& profile) const
{
  // Without bootstraps every step is exact modulo the primes left at its chain index, which hold far more than the
  // range above chain index 0: larger values on the way come back right, as long as what is decrypted fits. The
  // output ciphertexts carry more than the outputs (their unused slots hold what the last layers left there: the
  // squares a pooling did not take, partial sums), so where any layer's values pass 2^integer bits the outputs are
  // left a level above chain index 0, where the chain holds about 2^(integer + fraction).
  if (plain.isFitMode() || !netValueReach.has_value())
    return 0;
  return valueBits(netValueReach->largest) > profile.heConfReq.integerPartPrecision ? 1 : 0;
}

string HeProfileOptimizer::explicitRequirementText(const HeConfigRequirement& req)
{
  ostringstream s;
  s << "HeConfigRequirement" << (req.securityLevel == 0 ? ".insecure(" : "(") << req.numSlots << ", "
    << req.multiplicationDepth << ", " << req.fractionalPartPrecision << ", " << req.integerPartPrecision;
  if (req.securityLevel != 0 && req.securityLevel != 128)
    s << ", " << req.securityLevel;
  s << ")";
  // The constructors make chains without bootstrapping: the flags are set on what they return.
  if (req.bootstrappable)
    s << " with bootstrappable" << (req.automaticBootstrapping ? " and automatic_bootstrapping" : "") << " set";
  return s.str();
}

optional<HeProfile> HeProfileOptimizer::findProfile(const string& remedy, const HeRunRequirements& changed) const
{
  auto found = checkedRemedies.find(remedy);
  if (found != checkedRemedies.end())
    return found->second;
  optional<HeProfile> profile;
  try {
    // A search run for a remedy names none itself: what it finds is all that is asked of it.
    HeProfileOptimizer nested(plain, changed);
    nested.checkRemedies = false;
    ostringstream ignored;
    profile = nested.getOptimizedProfile(false, ignored);
  } catch (const exception&) {
  }
  checkedRemedies[remedy] = profile;
  return profile;
}

string HeProfileOptimizer::askForIntegerBits(int bits, optional<int> keptDepth) const
{
  const string bitsText = to_string(bits) + " integer bits";
  if (!heRunReq.explicitHeConfReq.has_value()) {
    HeRunRequirements withBits = heRunReq;
    withBits.integerPartPrecision = bits;
    const string named = "Ask for " + bitsText + " (set_integer_part_precision(" + to_string(bits) + "))";
    HeRunRequirements unset = heRunReq;
    unset.integerPartPrecision = -1;
    const bool unsetWorks = heRunReq.integerPartPrecision != -1 && findsProfile("unset integer bits", unset);
    if (findsProfile(named, withBits))
      return named + (unsetWorks ? ", or leave them unset" : "");
    if (unsetWorks)
      return "Leave the integer bits unset (" + bitsText + " alone find no profile)";
    return "No profile is found with " + bitsText + " (set_integer_part_precision(" + to_string(bits) +
           ")) either";
  }
  // Beside an explicit requirement the precision setters are refused: the requirement itself takes the bits, with
  // fewer fractional bits where the chain cannot hold both, or a level more to keep the outputs above chain index 0.
  const HeConfigRequirement orig = heRunReq.origExplicitHeConfReq.value_or(*heRunReq.explicitHeConfReq);
  HeConfigRequirement wider = orig;
  wider.integerPartPrecision = bits;
  while (wider.fractionalPartPrecision > 1 && !he->isConfigRequirementFeasible(wider))
    --wider.fractionalPartPrecision;
  vector<pair<HeConfigRequirement, string>> candidates;
  if (he->isConfigRequirementFeasible(wider))
    candidates.push_back({wider, "an explicit HE config requirement with " + bitsText});
  if (keptDepth.has_value()) {
    HeConfigRequirement deeper = orig;
    deeper.multiplicationDepth = *keptDepth;
    candidates.push_back({deeper, "one with a depth of " + to_string(*keptDepth) +
                                      " to keep its outputs a level above chain index 0"});
  }
  if (candidates.empty())
    return "Ask for an explicit HE config requirement with " + bitsText + " (no such one of " +
           to_string(wider.numSlots) + " slots and depth " + to_string(wider.multiplicationDepth) +
           " is feasible for " + he->getContextFileHeaderCode() + ": change its slots or depth too)";
  return nameExplicitRemedies(candidates, "");
}

string HeProfileOptimizer::askForExplicitPrecision() const
{
  // More fractional bits where the chain holds more, or half the slots, whose noise is smaller.
  const HeConfigRequirement orig = heRunReq.origExplicitHeConfReq.value_or(*heRunReq.explicitHeConfReq);
  vector<pair<HeConfigRequirement, string>> candidates;
  HeConfigRequirement more = orig;
  more.fractionalPartPrecision = std::max(orig.fractionalPartPrecision, he->getBestFeasibleFractionalPartPrecision(orig));
  if (more.fractionalPartPrecision > orig.fractionalPartPrecision && he->isConfigRequirementFeasible(more))
    candidates.push_back({more, "an explicit HE config requirement with " + to_string(more.fractionalPartPrecision) +
                                    " fractional bits"});
  HeConfigRequirement fewer = orig;
  fewer.numSlots /= 2;
  if (fewer.numSlots >= 1 && he->isConfigRequirementFeasible(fewer))
    candidates.push_back({fewer, "one of " + to_string(fewer.numSlots) + " slots"});
  return nameExplicitRemedies(candidates, "Neither more fractional bits nor half the slots are feasible for an "
                                          "explicit HE config requirement of depth " +
                                              to_string(orig.multiplicationDepth) + " on " +
                                              he->getContextFileHeaderCode());
}

string HeProfileOptimizer::nameExplicitRemedies(const vector<pair<HeConfigRequirement, string>>& candidates,
                                                const string& noneFeasible) const
{
  const HeConfigRequirement orig = heRunReq.origExplicitHeConfReq.value_or(*heRunReq.explicitHeConfReq);
  const string suffix = orig.bootstrappable ? ", bootstrappable as before" : "";
  string named, checked;
  for (const auto& [req, what] : candidates) {
    const string text = explicitRequirementText(req);
    HeRunRequirements changed = heRunReq;
    bool accepted = true;
    try {
      changed.setExplicitHeConfigRequirement(req);
    } catch (const exception&) {
      accepted = false;
    }
    if (accepted && findsProfile(text, changed))
      named += (named.empty() ? "Ask for " : ", or ") + what + ": " + text + suffix;
    else
      checked += (checked.empty() ? "" : ", or with ") + what + " (" + text + ")";
  }
  if (!named.empty())
    return named;
  string res = checked.empty() ? noneFeasible : "No profile is found with " + checked + " either";
  // An explicit requirement's precision bar is a third of its fractional bits: a chain the optimiser chooses for
  // the default requested bits may meet its own.
  HeRunRequirements chosen = heRunReq;
  chosen.explicitHeConfReq.reset();
  chosen.origExplicitHeConfReq.reset();
  chosen.fixedNumSlots = orig.numSlots;
  chosen.securityLevel = orig.securityLevel;
  const string setter = "set_fixed_num_slots(" + to_string(orig.numSlots) + ")" +
                        (orig.securityLevel == 0 ? " and set_not_secure()" : "");
  if (!heRunReq.useGenericPackingInputs && findsProfile(setter, chosen))
    res += "; without an explicit requirement (" + setter + " in its place) the optimiser finds one";
  return res;
}

optional<HeProfile> HeProfileOptimizer::evaluateLayoutHelper(const TTShape& layout, const ModelMode& modelMode,
                                                             bool bootstrappable) const
{
  auto refuse = [&](const string& reason) {
    storeReason(reason, nullopt, nullopt, nullopt);
    return optional<HeProfile>();
  };
  if (heRunReq.useAesInputs && !bootstrappable)
    return refuse("Using AES inputs requires bootstrappable context");

  const bool isExplicit = heRunReq.explicitHeConfReq.has_value();
  HeConfigRequirement req;
  if (isExplicit) {
    req = *heRunReq.explicitHeConfReq;
  } else {
    const int numSlots = layout.getNumSlotsInTile();
    const int securityLevel = heRunReq.getSecurityLevel();
    if (securityLevel != 0)
      req = HeConfigRequirement(numSlots, SIMULATION_DEPTH, heRunReq.getFractionalPartPrecision(),
                                heRunReq.getIntegerPartPrecision(), securityLevel);
    else
      req = HeConfigRequirement::insecure(numSlots, SIMULATION_DEPTH, heRunReq.getFractionalPartPrecision(),
                                          heRunReq.getIntegerPartPrecision());
  }

  // A model whose own values lie past the default range (tree split values far from zero) would refuse every input:
  // it takes the bits they need, unless the caller chose the bits.
  const int modelBits = plain.getLeastIntegerPartPrecision();
  if (req.integerPartPrecision < modelBits) {
    if (isExplicit || heRunReq.integerPartPrecision != -1)
      return refuse("The model's values (its split values, as its encoder maps them, and the features compared with "
                    "them) need integer precision " + to_string(modelBits) + ", more than the " +
                    to_string(req.integerPartPrecision) + " requested. " + askForIntegerBits(modelBits));
    req.integerPartPrecision = modelBits;
  }
  // A network whose values, over inputs in [-1, 1], pass the declared range where a bootstrap takes them would wrap:
  // the same rule, over every layer. Without bootstraps they may pass it on the way (see getOutputLevelsKept).
  optional<HeConfigRequirement> widened;
  // (An explicit requirement that does not bootstrap automatically is refused for that below.)
  const bool bootstraps = bootstrappable && (!isExplicit || (req.bootstrappable && req.automaticBootstrapping));
  if (netValueReach.has_value() && bootstraps) {
    const int bits = valueBits(netValueReach->largest);
    if (req.integerPartPrecision < bits) {
      if (isExplicit || heRunReq.integerPartPrecision != -1)
        return refuse(describeReach(req.integerPartPrecision) + askForIntegerBits(bits) +
                      ", or scale the inputs or weights down");
      req.integerPartPrecision = bits;
    }
  } else if (netValueReach.has_value() && !bootstrappable && !isExplicit && heRunReq.integerPartPrecision == -1) {
    // Values past the range either take the integer bits, or the outputs a level kept above chain index 0 with
    // the default bits and so more fractional ones: the better profile is kept.
    const int bits = valueBits(netValueReach->largest);
    if (req.integerPartPrecision < bits) {
      widened = req;
      widened->integerPartPrecision = bits;
    }
  }

  // Transciphered numbers are summed from their bits in the slots: the chain must hold their range, or the
  // sums wrap around the modulus and decrypt to garbage.
  if (heRunReq.useAesInputs) {
    const NumberConfig& numbers = heRunReq.getAesNumberConfig();
    int needed = numbers.getIntegerPartBits();
    // The first prime holds the integer and fractional bits together: where the whole range and the fraction it
    // takes do not fit (32-bit layouts), the numbers carry the most integer bits that do, |x| < 2^18 at 512 slots,
    // and the encoder refuses larger ones.
    while (needed > 1 && needed > req.integerPartPrecision &&
           needed + numbers.getFractionalPartBits(req.numSlots, needed) > BootstrapPasses::widestPrimeBits)
      --needed;
    if (!isExplicit)
      req.integerPartPrecision = max(req.integerPartPrecision, needed);
    else if (req.integerPartPrecision < needed)
      return refuse("The AES inputs' numbers need integer precision " + to_string(needed) +
                    ", more than the explicit HE config requirement's " + to_string(req.integerPartPrecision));
    // Their fraction or mantissa must come back exact too: the scale holds it with room for the extraction.
    const int neededFraction =
        heRunReq.getAesNumberConfig().getFractionalPartBits(req.numSlots, req.integerPartPrecision);
    if (!isExplicit)
      req.fractionalPartPrecision = max(req.fractionalPartPrecision, neededFraction);
    else if (req.fractionalPartPrecision < neededFraction)
      return refuse("The AES inputs' numbers need fractional precision " + to_string(neededFraction) +
                    ", more than the explicit HE config requirement's " + to_string(req.fractionalPartPrecision));
  }

  if (isExplicit && bootstrappable) {
    if (!req.bootstrappable || !req.automaticBootstrapping)
      return refuse("Bootstrappable simulation with an explicit HE config requirement not possible, HE config "
                    "requirement is not bootstrappable or not in automatic bootstrapping mode");
  } else if (isExplicit) {
    if (req.automaticBootstrapping)
      return refuse("Non-bootstrappable simulation with an explicit HE config requirement not possible, HE config "
                    "requirement is in automatic bootstrapping mode");
    req.multiplicationDepth = SIMULATION_DEPTH;
  } else if (bootstrappable) {
    if (!he->getTraits().getSupportsCKKSBootstrapping())
      return refuse("Bootstrappable simulation not possible, HE context " + he->getContextFileHeaderCode() +
                    " does not support bootstrap");
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    if (!completeBootstrappableRequirement(req))
      return refuse("A bootstrappable HE config requirement " + describe(req) + " is not feasible for " +
                    he->getContextFileHeaderCode());
  } else if (!isConfigRequirementFeasibleWithDepth(req, 0)) {
    return refuse("A non-bootstrappable HE config requirement " + describe(req) + " is not feasible for " +
                  he->getContextFileHeaderCode() + " regardless of multiplication depth");
  }

  HeProfile profile;
  profile.heConfReq = req;
  profile.contextName = he->getContextFileHeaderCode();
  profile.fitMode = plain.isFitMode();
  profile.tileLayout = layout;
  profile.modeName = modelMode.name;
  profile.isModelEncrypted = heRunReq.modelEncrypted;
  profile.circuitOptimization = false;
  profile.lazyMode = heRunReq.lazyMode;
  profile.lazyLoadDir = heRunReq.lazyLoadDir;
  profile.baseChainIndex =
      bootstrappable ? profile.heConfReq.bootstrapConfig.value_or(BootstrapConfig()).targetChainIndex
                     : SIMULATION_BASE_CHAIN_INDEX;
  profile.useAesInputs = heRunReq.useAesInputs;
  profile.useGenericPackingInputs = heRunReq.useGenericPackingInputs;
  profile.optimizedDevice = heRunReq.optimizedDevice;
  profile.hybridDeviceUtilization = heRunReq.hybridDeviceUtilization;

  // A bootstrappable chain's split is chosen before the dry run: how many passes each bootstrap takes follows
  // from it. The first candidate is the split the optimiser has always taken; a later one replaces it only when
  // it does better.
  vector<HeConfigRequirement> candidates =
      bootstrappable && !isExplicit ? getBootstrappableCandidates(req) : vector<HeConfigRequirement>{req};
  if (widened.has_value() && isConfigRequirementFeasibleWithDepth(*widened, 0))
    candidates.push_back(*widened);
  optional<HeProfile> best;
  for (const HeConfigRequirement& candidateReq : candidates) {
    HeProfile candidate = profile;
    candidate.heConfReq = candidateReq;
    if (bootstrappable)
      candidate.baseChainIndex = candidateReq.bootstrapConfig.value_or(BootstrapConfig()).targetChainIndex;
    optional<HeProfile> evaluated = simulateProfile(candidate, modelMode, bootstrappable);
    if (isBetter(evaluated, best))
      best = std::move(evaluated);
  }
  return best;
}

optional<HeProfile> HeProfileOptimizer::simulateProfile(HeProfile& profile, const ModelMode& modelMode,
                                                        bool bootstrappable) const
{
  auto ctx = make_shared<EmptyContext>();
  bool ok;
  try {
    ok = runSimulation(ctx, profile, modelMode);
  } catch (...) {
    if (ctx->wasAbortFlagRaised()) {
      always_assert(!bootstrappable);
      storeTooDeepModelReason(profile);
      return nullopt;
    }
    // One layout the model cannot run must not end the whole search: its reason is kept for the report.
    try {
      throw;
    } catch (const exception& e) {
      storeReason("Simulation failed: " + string(e.what()), profile.tileLayout, nullopt, nullopt);
      return nullopt;
    }
  }
  numProfilesEvaluated.fetch_add(1);
  if (!ok)
    return nullopt;
  return finalizeProfile(profile);
}

bool HeProfileOptimizer::completeBootstrappableRequirement(HeConfigRequirement& req) const
{
  const bool nonDefaultRange = ulvarixInternalFlags().nonDefaultBootstrapRange;
  req.bootstrapConfig.reset();
  if (nonDefaultRange) {
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->bootstrapRange = 2;
  }
  req.multiplicationDepth = -1;
  req.multiplicationDepth = he->getBestFeasibleMulDepth(req);
  if (req.multiplicationDepth < 1 || !he->isConfigRequirementFeasible(req))
    return false;
  req.bootstrapConfig = he->getBootstrapChainIndexes(req);
  if (nonDefaultRange)
    req.bootstrapConfig->bootstrapRange = 2;
  return true;
}

vector<HeConfigRequirement> HeProfileOptimizer::getBootstrappableCandidates(const HeConfigRequirement& req) const
{
  const int requestedFraction = req.fractionalPartPrecision;
  auto withMostFraction = [&](HeConfigRequirement r) {
    if (heRunReq.useMaxFeasiblePrecision)
      r.fractionalPartPrecision = max(r.fractionalPartPrecision, he->getBestFeasibleFractionalPartPrecision(r));
    return r;
  };
  const HeConfigRequirement widest = withMostFraction(req);
  if (!heRunReq.useMaxFeasiblePrecision)
    return {widest};
  // The passes of a bootstrap over the declared range, and, where the library bootstraps bits within 2^1 (the
  // AES inputs' tiles), of those.
  const bool boundedBits = heRunReq.useAesInputs;
  auto passes = [&](const HeConfigRequirement& r) {
    return make_pair(BootstrapPasses::passCount(r, -1), boundedBits ? BootstrapPasses::passCount(r, 1) : 0);
  };
  const pair<int, int> atWidest = passes(widest);
  auto fewer = [&](const pair<int, int>& p) {
    return p.first <= atWidest.first && p.second <= atWidest.second && p != atWidest;
  };
  vector<HeConfigRequirement> res = {widest};
  // Fewer fractional bits, down to the requested ones: a first prime of fractional plus integer bits plus the
  // reduction's headroom may then fit in a prime.
  for (int fraction = widest.fractionalPartPrecision - 1; fraction >= requestedFraction; --fraction) {
    HeConfigRequirement narrower = widest;
    narrower.fractionalPartPrecision = fraction;
    if (fewer(passes(narrower)) && he->isConfigRequirementFeasible(narrower)) {
      res.push_back(narrower);
      break;
    }
  }
  // More integer bits, with the most fractional bits the chain then holds, still the requested ones or more: a
  // first prime that much wider holds bits in one pass.
  if (boundedBits) {
    for (int integerBits = req.integerPartPrecision + 1;
         integerBits + requestedFraction <= BootstrapPasses::widestPrimeBits; ++integerBits) {
      HeConfigRequirement wider = req;
      wider.integerPartPrecision = integerBits;
      if (!completeBootstrappableRequirement(wider))
        break;
      wider = withMostFraction(wider);
      if (fewer(passes(wider))) {
        res.push_back(wider);
        break;
      }
    }
  }
  return res;
}

bool HeProfileOptimizer::isConfigRequirementFeasibleWithDepth(const HeConfigRequirement& req, int depth) const
{
  if (heRunReq.explicitHeConfReq.has_value())
    return heRunReq.explicitHeConfReq->multiplicationDepth >= depth;
  HeConfigRequirement copy = req;
  copy.multiplicationDepth = depth;
  if (he->isConfigRequirementFeasible(copy))
    return true;
  // With the most feasible precision asked for, the requested fractional bits are only a floor and the profile
  // takes the widest that fit: at many slots a chain of narrow primes may not exist where a wider one does.
  if (!heRunReq.useMaxFeasiblePrecision || copy.bootstrappable)
    return false;
  const int widest = he->getBestFeasibleFractionalPartPrecision(copy);
  if (widest <= copy.fractionalPartPrecision)
    return false;
  copy.fractionalPartPrecision = widest;
  return he->isConfigRequirementFeasible(copy);
}

void HeProfileOptimizer::startSimulationStep(shared_ptr<EmptyContext> ctx) { ctx->startOperationCountTrack(); }

void HeProfileOptimizer::stopSimulationStep(shared_ptr<EmptyContext> ctx, int& minChainIndex, int& maxChainIndex)
{
  ctx->stopOperationCountTrack();
  const int lo = ctx->getRunStats()->getMinChainIndex();
  const int hi = ctx->getRunStats()->getMaxChainIndex();
  if (lo < minChainIndex || minChainIndex == -1)
    minChainIndex = lo;
  if (hi > maxChainIndex || maxChainIndex == -1)
    maxChainIndex = hi;
}

void HeProfileOptimizer::stopSimulationStep(shared_ptr<EmptyContext> ctx, int& minChainIndex)
{
  int unused = -1;
  stopSimulationStep(ctx, minChainIndex, unused);
}

void HeProfileOptimizer::validateMaxChainIndex(int maxChainIndex, int baseChainIndex)
{
  if (maxChainIndex != baseChainIndex)
    throw runtime_error("The maximal chain index used by the HE model is " + to_string(maxChainIndex) +
                        " while the base chain index is " + to_string(baseChainIndex) +
                        ". This is a bug in the HE model.");
}

void HeProfileOptimizer::prepareAesInputs(shared_ptr<EmptyContext> ctx, const ModelIoEncoder& encoder,
                                          optional<int> numSamples, EncryptedData& inputs,
                                          vector<shared_ptr<const RunStats>>& aesDecryptStats,
                                          shared_ptr<const RunStats>& aesPackStats, int& minChainIndex) const
{
  const DataPacking packing = encoder.getDataPacking(numSamples);
  const NumberConfig& numberConfig = heRunReq.getAesNumberConfig();
  const AesLocationPlan locations =
      AesTtPacker::getDefaultLocationsForEncryption(packing.getNumSlotsInOrigTensors(), numberConfig);
  const size_t numAesBatches = AesTtPacker::getNumRequiredBatches(locations, ctx->slotCount());

  // The data-free context never computes with the key's content, so any key of the right size will do.
  AesKey key(*ctx, VERBOSITY_NONE);
  key.heEncrypt(vector<uint8_t>(heRunReq.getAesKeySize() / 8, 0), false);
  if (heRunReq.getCompressAesKey())
    key.setChainIndex(key.getChainIndexAtAddRoundKey());
  AesConverter converter(*ctx, key, VERBOSITY_NONE, cout);

  // One batch is decrypted and counted once per batch the inputs need; the bits are combined into numbers after
  // they are packed, as the real decryption does.
  NumbersExtractor::validateContext(*ctx, numberConfig);
  startSimulationStep(ctx);
  auto decrypted = converter.decryptAesCtrBits(AesUtils::getEmptyIv(), {vector<uint8_t>(AesUtils::numBytesInAesBlock, 0)});
  stopSimulationStep(ctx, minChainIndex);
  always_assert(decrypted.size() == 1);
  aesDecryptStats.assign(numAesBatches, ctx->getRunStats());

  AesTtPacker::BitBatches copies(numAesBatches);
  for (auto& batch : copies)
    for (const auto& tile : decrypted.front())
      batch.push_back(make_shared<CTile>(*tile));
  startSimulationStep(ctx);
  AesTtPacker::packBits(inputs, packing, copies, locations, numberConfig);
  stopSimulationStep(ctx, minChainIndex);
  aesPackStats = ctx->getRunStats();
}

void HeProfileOptimizer::prepareGenericPackingInputs(
    shared_ptr<EmptyContext> ctx, const ModelIoEncoder& encoder, optional<int> numSamples, EncryptedData& inputs,
    vector<shared_ptr<const CTileTensor>>& genericTensors, shared_ptr<const RunStats>& encryptInputStats,
    shared_ptr<const RunStats>& genericAdjustStats, const ModelMode& modelMode, HeProfile& profile,
    int& minChainIndex) const
{
  vector<DoubleTensor> tensors;
  for (const PlainTensorMetadata& metadata : plain.getInputsPlainTensorMetadata()) {
    vector<int> shape = metadata.getShape();
    if (modelMode.hasInputsBatchDim()) {
      always_assert(metadata.getBatchDim().has_value());
      shape.at(*metadata.getBatchDim()) = numSamples.value();
    }
    DoubleTensor tensor(shape);
    tensor.initRandom();
    tensors.push_back(std::move(tensor));
  }

  startSimulationStep(ctx);
  TTEncoder ttEncoder(*ctx);
  for (const DoubleTensor& tensor : tensors) {
    auto packed = make_shared<CTileTensor>(*ctx);
    ttEncoder.encodeEncryptGenericPacking(*packed, tensor, heRunReq.getGenericPackingConfig());
    genericTensors.push_back(packed);
  }
  stopSimulationStep(ctx, minChainIndex);
  encryptInputStats = ctx->getRunStats();

  startSimulationStep(ctx);
  const bool changed = encoder.adjustGenericPackingInputs(inputs, genericTensors);
  stopSimulationStep(ctx, minChainIndex);
  genericAdjustStats = ctx->getRunStats();
  if (!ctx->getAutomaticBootstrapping())
    profile.measures.chainIndexConsumedTotal = changed ? 1 : 0;
}

bool HeProfileOptimizer::isModelDepthFeasible(const HeProfile& profile) const
{
  always_assert(!profile.heConfReq.bootstrappable);
  if (isConfigRequirementFeasibleWithDepth(profile.heConfReq, profile.measures.chainIndexConsumedTotal))
    return true;
  storeTooDeepModelReason(profile);
  return false;
}

bool HeProfileOptimizer::runSimulation(shared_ptr<EmptyContext> ctx, HeProfile& profile,
                                       const ModelMode& modelMode) const
{
  const int numSlots = profile.tileLayout.getNumSlotsInTile();
  ctx->setEstimatedMeasures(estimatedMeasures);
  ctx->imitateTraits(he->getTraits());
  ctx->init(profile.heConfReq);
  ctx->enableAbort();
  ctx->setDefaultDevice(heRunReq.optimizedDevice, 0, heRunReq.hybridDeviceUtilization);

  shared_ptr<HeModel> model = plain.getEmptyHeModel(*ctx);
  int minChainIndex = -1;
  int maxChainIndex = -1;

  startSimulationStep(ctx);
  if (profile.isModelEncrypted)
    model->encodeEncrypt(plain, profile);
  else
    model->encode(plain, profile);
  stopSimulationStep(ctx, minChainIndex, maxChainIndex);
  shared_ptr<const RunStats> initModelStats = ctx->getRunStats();
  if (!model->isInitialized())
    return false;

  const FitHyperParams& fitParams = plain.getHyperParams().fitHyperParams;
  const int numBatches = fitParams.numberOfIterations;
  if (numBatches != 0 && numBatches != 1) {
    always_assert(plain.isFitMode());
    always_assert(modelMode.hasInputsBatchDim());
    always_assert(plain.getHyperParams().fitHyperParams.fitBatchSize.has_value());
  }
  int batchSize = -1;
  optional<int> numSamples;
  if (modelMode.hasInputsBatchDim()) {
    batchSize = BatchUtils::computeBatchSizeForRandomGeneration(
        plain.isFitMode(), fitParams.fitBatchSize,
        profile.tileLayout.getDim(*modelMode.getInputsBatchDim()).getTileSize(),
        plain.getRequirementForFixedBatchSize());
    numSamples = numBatches * batchSize;
  }

  auto encoder = make_shared<ModelIoEncoder>(*model);
  EncryptedData inputs(*ctx);
  vector<shared_ptr<const CTileTensor>> genericTensors;
  shared_ptr<const RunStats> encryptInputStats;
  shared_ptr<const RunStats> genericAdjustStats;
  vector<shared_ptr<const RunStats>> aesDecryptStats;
  shared_ptr<const RunStats> aesPackStats;
  if (heRunReq.useAesInputs) {
    prepareAesInputs(ctx, *encoder, numSamples, inputs, aesDecryptStats, aesPackStats, minChainIndex);
  } else if (heRunReq.useGenericPackingInputs) {
    prepareGenericPackingInputs(ctx, *encoder, numSamples, inputs, genericTensors, encryptInputStats,
                                genericAdjustStats, modelMode, profile, minChainIndex);
  } else {
    startSimulationStep(ctx);
    encoder->encodeEncryptRandomInputs(inputs, numBatches);
    stopSimulationStep(ctx, minChainIndex, maxChainIndex);
    encryptInputStats = ctx->getRunStats();
  }
  always_assert(inputs.getNumBatches() == static_cast<size_t>(numBatches));
  // A layout the model's init would refuse under circuit optimization is no profile.
  if (heRunReq.circuitOptimization && numBatches > 0) {
    const string fault = HeModel::circuitFault(*model, inputs.getBatch(0));
    if (!fault.empty()) {
      storeReason(fault, profile.tileLayout, nullopt, nullopt);
      return false;
    }
  }

  EncryptedData outputs(*ctx);
  // What the run holds beside the model and its inputs, at its peak.
  const shared_ptr<EmptyContext::CiphertextCount>& count = ctx->getCiphertextCount();
  const int64_t heldBefore = count->live.load();
  count->resetPeak();
  startSimulationStep(ctx);
  if (plain.isFitMode())
    model->fit(inputs);
  else
    model->predict(outputs, inputs);
  stopSimulationStep(ctx, minChainIndex, maxChainIndex);
  const int64_t inFlight = count->peak.load() - heldBefore;
  shared_ptr<const RunStats> runStats = ctx->getRunStats();
  validateMaxChainIndex(maxChainIndex, profile.baseChainIndex);

  int indexOffset = 0;
  if (!ctx->getAutomaticBootstrapping()) {
    // Outputs past the declared range (squared distances, a network's outputs) are left a level above the lowest,
    // where the depth allows one more: at chain index 0 they would wrap around. A network's must be, or it is
    // refused.
    const int needed = getOutputLevelsKept(profile);
    const int kept = std::max(needed, plain.isFitMode() ? 0 : model->getOutputLevelsKept());
    const int before = profile.measures.chainIndexConsumedTotal;
    const int consumed = (before == -1 ? 0 : before) + profile.baseChainIndex - minChainIndex;
    const HeConfigRequirement& req = profile.heConfReq;
    const bool held = valueBits(netValueReach ? netValueReach->largest : 1) <
                      req.integerPartPrecision + req.fractionalPartPrecision;
    if (kept > 0 && held && isConfigRequirementFeasibleWithDepth(req, consumed + kept)) {
      minChainIndex -= kept;
    } else if (needed > 0 && isConfigRequirementFeasibleWithDepth(req, consumed)) {
      // (A chain too shallow for the model itself is refused for that first, below.)
      const bool isExplicit = heRunReq.explicitHeConfReq.has_value();
      storeReason(describeReach(req.integerPartPrecision) +
                      askForIntegerBits(valueBits(netValueReach->largest),
                                        isExplicit ? optional<int>(consumed + 1) : nullopt) +
                      ", or scale the inputs or weights down",
                  profile.tileLayout, nullopt, consumed);
      return false;
    }
    indexOffset = minChainIndex;
    ModelMeasures& m = profile.measures;
    m.chainIndexConsumedByModel = profile.baseChainIndex - minChainIndex;
    m.chainIndexConsumedTotal =
        (m.chainIndexConsumedTotal == -1 ? 0 : m.chainIndexConsumedTotal) + profile.baseChainIndex - minChainIndex;
    if (!isModelDepthFeasible(profile))
      return false;
    ctx->setChainIndexOffset(indexOffset);
  }

  shared_ptr<const RunStats> decryptModelStats;
  shared_ptr<const RunStats> decryptOutputStats;
  startSimulationStep(ctx);
  if (plain.isFitMode()) {
    model->decryptDecode();
    stopSimulationStep(ctx, minChainIndex, maxChainIndex);
    decryptModelStats = ctx->getRunStats();
  } else {
    always_assert(outputs.getNumBatches() == static_cast<size_t>(numBatches));
    encoder->decryptDecodeOutputs(outputs);
    stopSimulationStep(ctx, minChainIndex, maxChainIndex);
    decryptOutputStats = ctx->getRunStats();
  }
  validateMaxChainIndex(maxChainIndex, profile.baseChainIndex);

  if (modelMode.hasInputsBatchDim())
    profile.optimalBatchSize = batchSize;

  populateMeasures(profile, numSlots, indexOffset, model, inputs, genericTensors, outputs, initModelStats,
                   encryptInputStats, runStats, decryptModelStats, decryptOutputStats, aesDecryptStats, aesPackStats,
                   genericAdjustStats);
  if (!validateMeasures(profile))
    return false;
  // Counted at the chain index a prediction starts at, the largest its ciphertexts take, and with the scratch
  // their operations borrow (key switching's, kept by the back end's pool for the next operation).
  profile.measures.inFlightMemory =
      IN_FLIGHT_SCRATCH_FACTOR * getCTilesMemory(static_cast<int>(std::max<int64_t>(inFlight, 0)),
                                                 profile.baseChainIndex - indexOffset, numSlots);
  return true;
}

} // namespace ulvarix
