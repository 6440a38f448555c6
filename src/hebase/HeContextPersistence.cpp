// Saving and loading of contexts and secret keys: the part every back end shares.
#include "hebase/HeContext.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedSection.h"
#include "hebase/utils/MathUtils.h"

#include <fstream>
#include <stdexcept>

using namespace std;

namespace ulvarix {

namespace {

const int MAX_CODE_LENGTH = 10240;
// Bounds on what a loaded requirement may claim, checked before anything is sized by it: those a requirement is
// built within, and a budget on the rotation mapper's search (slots times steps), which a forged file could
// otherwise make run for seconds.
const int MAX_LOADED_NUM_SLOTS = HeConfigRequirement::MAX_NUM_SLOTS;
const int MAX_LOADED_DEPTH = HeConfigRequirement::MAX_MULTIPLICATION_DEPTH;
const long long MAX_LOADED_ROTATION_SEARCH = 1LL << 26;

} // namespace

streamoff HeContext::save(ostream& out) const { return save(out, heConfigRequirement.publicFunctions); }

streamoff HeContext::save(ostream& out, const PublicFunctions& publicFunctions) const
{
  streampos start = out.tellp();
  // As every saved object, a context carries a checksum over all its bytes.
  SaveableHeader("HeContext", contextId).saveWithContent(out, [&](ostream& o) { saveImpl(o, publicFunctions); });
  return out.tellp() - start;
}

streamoff HeContext::saveToFile(const string& path) const
{
  return saveToFile(path, heConfigRequirement.publicFunctions);
}

streamoff HeContext::saveToFile(const string& path, const PublicFunctions& publicFunctions) const
{
  return Saveable::writeFile(path, [&](ostream& out) { return save(out, publicFunctions); });
}

void HeContext::saveHeader(ostream& out) const { SaveableHeader("HeContext", contextId).save(out); }

void HeContext::verifyHeader(const SaveableHeader& header)
{
  if (header.className != "HeContext")
    header.reportClassNameError("HeContext");
}

streamoff HeContext::load(istream& in)
{
  streampos start = in.tellg();
  SaveableHeader header(in);
  verifyHeader(header);
  // Checked before the id changes, so that a failed load leaves an initialised context as it was.
  validateNotInit();
  // A failed load leaves the context uninitialised, with the settings it had before.
  const SettingsBeforeLoad before = settingsBeforeLoad();
  noteSettingsBeforeLoad();
  try {
    contextId = header.contextId;
    // A context runs to gigabytes: its checksum is verified as it is read, and a mismatch undoes the load below.
    if (header.hasChecksum())
      CheckedSection::readVerifyingAlong(in, header.getBytes(), [this](istream& i) { loadImpl(i); }, "context");
    else
      loadImpl(in);
    // Only once the checksum holds: the bootstrapping set-up may write its transforms' cache, and a damaged
    // requirement asking for it had left megabytes of them behind a refused load.
    initBootstrapEvaluator();
  } catch (...) {
    undoLoad(before);
    throw;
  }
  return in.tellg() - start;
}

HeContext::SettingsBeforeLoad HeContext::settingsBeforeLoad() const
{
  return {contextId, defaultScale, defaultDevice, hybridDeviceUtilization};
}

void HeContext::undoLoad(const SettingsBeforeLoad& before)
{
  discardFailedLoad();
  contextId = before.contextId;
  defaultScale = before.defaultScale;
  defaultDevice = before.defaultDevice;
  hybridDeviceUtilization = before.hybridDeviceUtilization;
}

streamoff HeContext::loadFromFile(const string& path)
{
  streamoff res = 0;
  Saveable::readLargeFile(path, "context", [&](istream& in) { res = load(in); });
  return res;
}

void HeContext::saveImpl(ostream& out, const PublicFunctions& publicFunctions) const
{
  validateInit();
  assertSavePublicFunctionsSupported(publicFunctions);
  BinIoUtils::writeString(out, getContextFileHeaderCode());
  BinIoUtils::writeDouble(out, defaultScale);
  BinIoUtils::writeInt32(out, defaultDevice.first);
  BinIoUtils::writeInt32(out, defaultDevice.second);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
  HeConfigRequirement saved = heConfigRequirement;
  saved.publicFunctions = publicFunctions;
  saved.save(out);
}

void HeContext::loadImpl(istream& in)
{
  validateNotInit();
  string code = BinIoUtils::readString(in, MAX_CODE_LENGTH);
  if (code != getContextFileHeaderCode())
    throw runtime_error("Context for " + getContextFileHeaderCode() + " trying to read a context for " + code);
  defaultScale = BinIoUtils::readDouble(in);
  DeviceType type = deviceTypeOf(BinIoUtils::readInt32(in));
  int deviceId = BinIoUtils::readInt32(in);
  defaultDevice = {type, deviceId};
  hybridDeviceUtilization = BinIoUtils::readBool(in);
  HeConfigRequirement loaded;
  loaded.load(in);
  validateLoadedRequirement(loaded);
  heConfigRequirement = loaded;
  initRotateDependencyMapper({});
  initialized = true;
}

void HeContext::validateLoadedRequirement(const HeConfigRequirement& req) const
{
  try {
    req.publicFunctions.validate();
  } catch (const invalid_argument& e) {
    throw runtime_error(string("Invalid public functions in a saved context: ") + e.what());
  }
  if (req.numSlots != -1 &&
      (req.numSlots < 1 || req.numSlots > MAX_LOADED_NUM_SLOTS || !MathUtils::isPowerOf2(req.numSlots)))
    throw runtime_error("Invalid number of slots in a saved context: " + to_string(req.numSlots));
  if (req.multiplicationDepth < -1 || req.multiplicationDepth > MAX_LOADED_DEPTH)
    throw runtime_error("Invalid multiplication depth in a saved context: " + to_string(req.multiplicationDepth));
  long long search = static_cast<long long>(max(req.numSlots, 1)) * req.publicFunctions.rotationSteps.size();
  if (search > MAX_LOADED_ROTATION_SEARCH)
    throw runtime_error("Too many rotation steps in a saved context: " +
                        to_string(req.publicFunctions.rotationSteps.size()) + " for " + to_string(req.numSlots) +
                        " slots");
}

void HeContext::discardFailedLoad()
{
  initialized = false;
  heConfigRequirement = HeConfigRequirement();
  rotateDependencyMapper = RotateDependencyMapper();
  bootstrapEvaluator.reset();
}

void HeContext::assertSavePublicFunctionsSupported(const PublicFunctions& publicFunctions) const
{
  if (!publicFunctionsSupported(publicFunctions))
    throw invalid_argument("the given PublicFunctions object is not supported by this HeContext");
  if (!publicFunctions.subsetOf(heConfigRequirement.publicFunctions))
    throw invalid_argument("The PublicFunctions to be saved must be a subset of the PublicFunctions used to "
                           "initialized this HeContext");
}

void HeContext::saveSecretKey(ostream& out, bool seedOnly) { saveSecretKeyWith(out, seedOnly, nullptr); }

void HeContext::loadSecretKey(istream& in, bool seedOnly) { loadSecretKeyWith(in, seedOnly, nullptr); }

void HeContext::saveSecretKeyWith(ostream& out, bool seedOnly, const function<void(ostream&)>& keyPart)
{
  if (seedOnly && !traits.supports_sec_key_seed)
    throw runtime_error("this HeContext does not support secret key I/O using seeds");
  KeySaver(*this, [&](ostream& o) {
    BinIoUtils::writeBool(o, seedOnly);
    if (keyPart)
      keyPart(o);
  }).save(out);
}

void HeContext::loadSecretKeyWith(istream& in, bool seedOnly, const function<void(istream&)>& keyPart)
{
  SaveableHeader header(in);
  KeySaver(*this).verifyHeader(header);
  auto content = [&](istream& i) {
    bool stored = BinIoUtils::readBool(i);
    if (stored != seedOnly)
      throw runtime_error(string("expecting seedOnly=") + (seedOnly ? "true" : "false") +
                          ", but the given stream has seedOnly=" + (stored ? "true" : "false"));
    if (keyPart)
      keyPart(i);
  };
  // Written inside another saved object, whose checksum covers the key, or by a version before checksums.
  if (!header.hasChecksum()) {
    content(in);
    return;
  }
  // Earlier versions closed the header with an empty checked section and wrote the key after it, unchecked. The
  // current form always has content (seedOnly at least), so an empty section tells the earlier one; those files
  // still load, as they did.
  uint64_t length = BinIoUtils::readUint64(in);
  if (length == 0) {
    CheckedSection::read(in, length, header.getBytes(), [](istream&) {}, "secret key header");
    content(in);
    return;
  }
  CheckedSection::read(in, length, header.getBytes(), content, "secret key");
}

void HeContext::saveSecretKeyToFile(const string& path, bool seedOnly)
{
  // The key file is readable by its owner only, whoever else may read the directory.
  Saveable::writeFile(
      path,
      [&](ostream& out) {
        saveSecretKey(out, seedOnly);
        return streamoff(0);
      },
      true);
}

void HeContext::loadSecretKeyFromFile(const string& path, bool seedOnly)
{
  Saveable::readFile(path, "secret key", [&](istream& in) { loadSecretKey(in, seedOnly); });
}

} // namespace ulvarix
