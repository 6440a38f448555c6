/*
 * Stores and restores bootstrapping settings as a positional binary stream or as prefixed JSON
 * entries, and compares configurations. The binary save and load must change together, because a
 * value is recognised only by its place in the stream. The JSON pair covers fewer settings, so
 * reading it back leaves the other members as they were. Equality takes in a new setting only once
 * it is added to the member list by hand.
 */
#include "math/bootstrap/BootstrapConfig.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

using namespace std;

namespace ulvarix {

// Returns the distance the put position moved, so the stream has to support tellp.
streamoff BootstrapConfig::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeInt32(out, nT);
  BinIoUtils::writeBool(out, supportComplexData);
  BinIoUtils::writeBool(out, duplicateRealInput);
  BinIoUtils::writeInt32(out, targetChainIndex);
  BinIoUtils::writeInt32(out, minChainIndexForBootstrapping);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(verbosity));
  BinIoUtils::writeBool(out, loadEncMatrices);
  BinIoUtils::writeBool(out, storeEncMatrices);
  BinIoUtils::writeBool(out, slot2coefViaFFT);
  BinIoUtils::writeBool(out, coef2slotViaFFT);
  BinIoUtils::writeBool(out, scaleInsideMod);
  BinIoUtils::writeBool(out, useMockSinMod);
  BinIoUtils::writeBool(out, useMockMod);
  BinIoUtils::writeInt32(out, bootstrapRange);
  return out.tellp() - start;
}

// Reads in the order save writes: loadEncMatrices comes before storeEncMatrices, the reverse of
// their declaration, and swapping two bools here would raise no error.
streamoff BootstrapConfig::load(istream& in)
{
  streampos start = in.tellg();
  nT = BinIoUtils::readInt32(in);
  supportComplexData = BinIoUtils::readBool(in);
  duplicateRealInput = BinIoUtils::readBool(in);
  targetChainIndex = BinIoUtils::readInt32(in);
  minChainIndexForBootstrapping = BinIoUtils::readInt32(in);
  // The cast by itself does not check the range, so the enum's end values go into the read as
  // bounds.
  verbosity = static_cast<Verbosity>(BinIoUtils::readInt32Checked(in, VERBOSITY_NONE, VERBOSITY_EXTRA_DETAILED));
  loadEncMatrices = BinIoUtils::readBool(in);
  storeEncMatrices = BinIoUtils::readBool(in);
  slot2coefViaFFT = BinIoUtils::readBool(in);
  coef2slotViaFFT = BinIoUtils::readBool(in);
  scaleInsideMod = BinIoUtils::readBool(in);
  useMockSinMod = BinIoUtils::readBool(in);
  useMockMod = BinIoUtils::readBool(in);
  bootstrapRange = BinIoUtils::readInt32(in);
  return in.tellg() - start;
}

// The prefix is joined with no separator: "boot_" gives boot_target_chain_index. An index of -1 is
// written as it stands.
void BootstrapConfig::toJson(JsonWrapper& jw, const string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "target_chain_index", targetChainIndex);
  jw.setInt(prefix + "min_chain_index_for_bootstrapping", minChainIndexForBootstrapping);
}

void BootstrapConfig::fromJson(const JsonWrapper& jw, const string& prefix)
{
  always_assert(jw.isInitialized());
  // Both are read before either is set: a refused text leaves this config as it was.
  int target = jw.getInt(prefix + "target_chain_index");
  int minForBootstrapping = jw.getInt(prefix + "min_chain_index_for_bootstrapping");
  targetChainIndex = target;
  minChainIndexForBootstrapping = minForBootstrapping;
}

// Verbosity and the matrix load and store flags count too, so configurations differing only in
// those are unequal.
bool operator==(const BootstrapConfig& a, const BootstrapConfig& b)
{
  return a.nT == b.nT && a.supportComplexData == b.supportComplexData &&
         a.duplicateRealInput == b.duplicateRealInput && a.targetChainIndex == b.targetChainIndex &&
         a.minChainIndexForBootstrapping == b.minChainIndexForBootstrapping && a.verbosity == b.verbosity &&
         a.storeEncMatrices == b.storeEncMatrices && a.loadEncMatrices == b.loadEncMatrices &&
         a.bootstrapRange == b.bootstrapRange && a.slot2coefViaFFT == b.slot2coefViaFFT &&
         a.coef2slotViaFFT == b.coef2slotViaFFT && a.scaleInsideMod == b.scaleInsideMod &&
         a.scaleInMatrices == b.scaleInMatrices && a.useMockSinMod == b.useMockSinMod &&
         a.useMockMod == b.useMockMod;
}

bool operator!=(const BootstrapConfig& a, const BootstrapConfig& b) { return !(a == b); }

} // namespace ulvarix
