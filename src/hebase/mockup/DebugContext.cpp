/*
 * Drives two encryption contexts as one. Initialisation, saving, loading, secret keys, device and
 * scale go to both contexts, while numeric queries and feasibility questions are answered by the
 * first. The object is itself an HeContext with a part of its own, set up through initOwnPart, and
 * this part comes first in init and in the saved stream. Loading has two stages: loadImpl records
 * the halves' earlier settings in halvesLoaded, and discardFailedLoad uses that record if the load
 * is refused later. Ciphertexts, plaintexts and encoders made here pair one object of each
 * context, first context first.
 */
#include "hebase/mockup/DebugContext.h"

#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugEncoder.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/BootstrapConfig.h"

#include <ostream>

namespace ulvarix {

using std::string;

// The contexts are held by reference and not owned. They must agree on being initialised or not; a
// mixed pair fails the assertion, since one later init call has to suit both.
DebugContext::DebugContext(HeContext& h1, HeContext& h2, double diffThreshold, bool verbose)
    : h1(h1), h2(h2), diffThreshold(diffThreshold), verbose(verbose)
{
  traits = h1.getTraits();
  traits.isDebug = true;
  always_assert(h1.isInitialized() == h2.isInitialized());
  // The halves are already set up here, so only this object's part is initialised, with the first
  // context's requirement; calling init would initialise the halves a second time.
  if (h1.isInitialized())
    initOwnPart(h1.getHeConfigRequirement());
}

void DebugContext::initOwnPart(const HeConfigRequirement& req)
{
  // While this is set, a setDefaultDevice call made during HeContext::init stays on this object.
  // It is cleared on both ways out, because a flag left set after an exception would keep later
  // device changes from the halves.
  ownPartOnly = true;
  try {
    HeContext::init(req);
  } catch (...) {
    ownPartOnly = false;
    throw;
  }
  ownPartOnly = false;
}

void DebugContext::debugPrint(const string& title, Verbosity verbosity, std::ostream& out) const
{
  h1.debugPrint("HE context 1: " + title, verbosity, out);
  h2.debugPrint("HE context 2: " + title, verbosity, out);
}

void DebugContext::saveImpl(std::ostream& out, const PublicFunctions& publicFunctions) const
{
  // The order own part, first context, second context is the stream format: loadImpl reads the
  // three in the same order.
  HeContext::saveImpl(out, publicFunctions);
  h1.save(out, publicFunctions);
  h2.save(out, publicFunctions);
}

void DebugContext::loadImpl(std::istream& in)
{
  // Checked first: a failed load undoes the halves' loads, which must not touch a half initialised elsewhere.
  h1.validateNotInit();
  h2.validateNotInit();
  // Drops the record of an earlier load, so that a failure from here on cannot undo the halves
  // with outdated settings.
  halvesLoaded.reset();
  HeContext::loadImpl(in);
  // Both snapshots are taken before either half loads, as they must hold the state to go back to.
  const SettingsBeforeLoad before1 = h1.settingsBeforeLoad();
  const SettingsBeforeLoad before2 = h2.settingsBeforeLoad();
  try {
    h1.load(in);
    h2.load(in);
  } catch (...) {
    // A half whose own load failed has already undone it; the first half's id and settings go back too.
    h1.undoLoad(before1);
    throw;
  }
  // Reached only when both halves have loaded, so a filled record means that there are two loads
  // to undo.
  halvesLoaded.emplace(before1, before2);
}

void DebugContext::discardFailedLoad()
{
  // The whole's checksum, verified after both halves loaded, failed: a refused load had left them loaded, and the
  // intact file then refused as loading an initialised context.
  if (halvesLoaded) {
    h1.undoLoad(halvesLoaded->first);
    h2.undoLoad(halvesLoaded->second);
    // Clearing the record keeps a second call from undoing the same loads again.
    halvesLoaded.reset();
  }
  HeContext::discardFailedLoad();
}

void DebugContext::init(const HeConfigRequirement& req)
{
  // The own part goes first, and if it throws neither half has been touched.
  initOwnPart(req);
  h1.init(req);
  h2.init(req);
}

bool DebugContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return h1.isConfigRequirementFeasible(req);
}

int DebugContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  return h1.getBestFeasibleFractionalPartPrecision(req);
}

int DebugContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  return h1.getBestFeasibleMulDepth(req);
}

std::shared_ptr<AbstractCiphertext> DebugContext::createAbstractCipher() const
{
  return std::make_shared<DebugCiphertext>(*this, h1.createAbstractCipher(), h2.createAbstractCipher());
}

std::shared_ptr<AbstractPlaintext> DebugContext::createAbstractPlain() const
{
  // The order of the halves matters: DebugEncoder passes the first half to the first context's
  // encoder and the second half to the second's.
  return std::make_shared<DebugPlaintext>(*this, h1.createAbstractPlain(), h2.createAbstractPlain());
}

// Each call builds a new DebugEncoder, which in turn asks both contexts for their encoders.
std::shared_ptr<AbstractEncoder> DebugContext::getEncoder() const { return std::make_shared<DebugEncoder>(*this); }

bool DebugContext::hasSecretKey() const { return h1.hasSecretKey(); }
int DebugContext::slotCount() const { return h1.slotCount(); }
int DebugContext::getTopChainIndex() const { return h1.getTopChainIndex(); }
int DebugContext::getSecurityLevel() const { return h1.getSecurityLevel(); }

void DebugContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  out << "Comparing two contexts with eps=" << diffThreshold << std::endl;
  out << "HE context 1:" << std::endl;
  h1.printSignature(out);
  out << "HE context 2:" << std::endl;
  h2.printSignature(out);
}

std::shared_ptr<std::vector<uint64_t>> DebugContext::getModulusChain() const { return h1.getModulusChain(); }

// Writes the two keys back to back, the first context's in front; loadSecretKey depends on that
// order and passes its own seedOnly to both halves in the same way.
void DebugContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  h1.saveSecretKey(out, seedOnly);
  h2.saveSecretKey(out, seedOnly);
}

void DebugContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  // If this load throws, the second context has not been touched and the exception goes straight
  // to the caller.
  h1.loadSecretKey(in, seedOnly);
  try {
    h2.loadSecretKey(in, seedOnly);
  } catch (...) {
    // The first half's key goes too: kept, the context said it had a key it could not use, and refused the right one.
    h1.discardLoadedSecretKey();
    throw;
  }
}

void DebugContext::setDefaultDevice(DeviceType type, int deviceId, bool hybridUtilization)
{
  HeContext::setDefaultDevice(type, deviceId, hybridUtilization);
  // The base class has taken the device by now; during initOwnPart the halves keep the devices
  // they have.
  if (ownPartOnly)
    return;
  h1.setDefaultDevice(type, deviceId, hybridUtilization);
  h2.setDefaultDevice(type, deviceId, hybridUtilization);
}

double DebugContext::getDefaultScale() const { return h1.getDefaultScale(); }

void DebugContext::setDefaultScale(double scale)
{
  // The inherited field is kept in step with the halves, although getDefaultScale reads the first
  // context.
  defaultScale = scale;
  h1.setDefaultScale(scale);
  h2.setDefaultScale(scale);
}

// Joins both names: libraries called A and B give "DEBUG:A:B". The signature below carries the
// first context's alone.
string DebugContext::getLibraryName() const { return "DEBUG:" + h1.getLibraryName() + ":" + h2.getLibraryName(); }
string DebugContext::getSchemeName() const { return "DEBUG:" + h1.getSchemeName() + ":" + h2.getSchemeName(); }
string DebugContext::getSignature() const { return "DEBUG_" + h1.getSignature(); }

std::vector<double> DebugContext::getMaxAllowedValues() const { return h1.getMaxAllowedValues(); }
double DebugContext::getMaxAllowedValueByRange(int higherChainIndex, int lowerChainIndex) const
{
  return h1.getMaxAllowedValueByRange(higherChainIndex, lowerChainIndex);
}
double DebugContext::getMaxAllowedValue(int chainIndex) const { return h1.getMaxAllowedValue(chainIndex); }
double DebugContext::getMaxAllowedBsValue() const { return h1.getMaxAllowedBsValue(); }
double DebugContext::getAccurateScale(int chainIndex) const { return h1.getAccurateScale(chainIndex); }
int DebugContext::getMinChainIndexForBootstrapping() const { return h1.getMinChainIndexForBootstrapping(); }
int DebugContext::getChainIndexAfterBootstrapping() const { return h1.getChainIndexAfterBootstrapping(); }
BootstrapConfig DebugContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  return h1.getBootstrapChainIndexes(req);
}
int DebugContext::getMinSupportedNumSlots() const { return h1.getMinSupportedNumSlots(); }
int DebugContext::getMaxSupportedNumSlots() const { return h1.getMaxSupportedNumSlots(); }
bool DebugContext::publicFunctionsSupported(const PublicFunctions& publicFunctions) const
{
  return h1.publicFunctionsSupported(publicFunctions);
}

} // namespace ulvarix
