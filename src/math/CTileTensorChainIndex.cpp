// Chain-index control, re-encryption, the integrity check and the detailed print of ciphertext
// tile tensors.

#include <cmath>
#include <iomanip>
#include <ostream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TensorIterator.h"

using namespace std;

namespace ulvarix {

void CTileTensor::reduceChainIndex()
{
  TimerSection timer("CTileTensor::reduceChainIndex");
  validatePacked();
  // The reduction runs on copies that replace the tiles only once each has succeeded, so a throw
  // on a later tile cannot leave the tensor at mixed chain indexes.
  updateTiles([](CTile& t) { t.reduceChainIndex(); });
}

void CTileTensor::setChainIndex(int chainIndex)
{
  TimerSection timer("CTileTensor::setChainIndex");
  // A lazy tensor records the requested index even before it has tiles, and stops there while
  // unpacked. One already packed records it and also goes on to change its tiles.
  if (lazyMode != NONE) {
    lazyChainIndex = chainIndex;
    if (!packed)
      return;
  }
  validatePacked();
  updateTiles([chainIndex](CTile& t) { t.setChainIndex(chainIndex); });
}

void CTileTensor::setChainIndex(const CTileTensor& other) { setChainIndex(other.getChainIndex()); }

void CTileTensor::adjustChainIndex(int chainIndex)
{
  validatePacked();
  // Lowering, or staying level, is done directly on the tiles. Going up has to pass through
  // re-encryption: from index 3, a request for 1 just sets 1, while a request for 5 re-encrypts
  // first and then sets 5.
  if (getChainIndex() >= chainIndex) {
    setChainIndex(chainIndex);
    return;
  }
  // A chain index the re-encrypted tensor cannot take (above the top) must not leave it re-encrypted.
  commitOnSuccess([chainIndex](CTileTensor& t) {
    t.reEncrypt();
    t.setChainIndex(chainIndex);
  });
}

void CTileTensor::alignChainIndexes()
{
  validatePacked();
  if (tiles.empty())
    return;
  // Tiles at 5, 3 and 4 all end at 3. The lowest is the target because reaching a higher one would
  // take re-encryption, as in adjustChainIndex.
  int lowest = tiles[0].getChainIndex();
  int highest = lowest;
  for (const CTile& t : tiles) {
    lowest = min(lowest, t.getChainIndex());
    highest = max(highest, t.getChainIndex());
  }
  if (lowest == highest)
    return;
  updateTiles([lowest](CTile& t) { t.setChainIndex(lowest); });
}

double CTileTensor::getScale() const
{
  validatePacked();
  // Tile 0 answers for the whole tensor, so the result is representative only while the tiles
  // share one scale.
  return getTileByFlatIndex(0).getScale();
}

int CTileTensor::getSize() const
{
  validatePacked();
  return getTileByFlatIndex(0).getSize();
}

// Each tile's slots are decrypted and encrypted anew, so this needs a context able to decrypt. The
// shape and the number of tiles stay as they were.
void CTileTensor::reEncrypt()
{
  TimerSection timer("CTileTensor::reEncrypt");
  validatePacked();
  Encoder encoder(*he);
  // Complex-packed slots carry elements in both halves. Both decryptions check every slot for a wrap.
  bool complexPacked = shape.getComplexPackedDim() >= 0;
  updateTiles([&](CTile& t) {
    if (complexPacked) {
      encoder.encodeEncrypt(t, encoder.decryptDecodeComplexChecked(t), -1);
      return;
    }
    encoder.encodeEncrypt(t, encoder.decryptDecodeDouble(t), -1);
  });
}

void CTileTensor::fakeBootstrap() { reEncrypt(); }

CTileTensor CTileTensor::getReduceChainIndex() const
{
  CTileTensor res(*this);
  res.reduceChainIndex();
  return res;
}

CTileTensor CTileTensor::getSetChainIndex(int chainIndex) const
{
  CTileTensor res(*this);
  res.setChainIndex(chainIndex);
  return res;
}

CTileTensor CTileTensor::getSetChainIndex(const CTileTensor& other) const
{
  return getSetChainIndex(other.getChainIndex());
}

double CTileTensor::assertIntegrity(double epsilon) const
{
  if (!packed)
    return 1.0;
  shape.validate();
  // The extents are compared before decryption, since tiles that do not match the shape could not
  // be mapped back to the right elements.
  vector<int> expected = shape.getExternalSizes();
  if (expected != tileExtents)
    throw runtime_error("External tensor extents " + vectorToString<int>(tileExtents, false, true) +
                        " mismatch shape " + shape.toString(VERBOSITY_REGULAR));
  TTEncoder enc(*he, NONE);
  // Noise added on decryption would show up as deviation and be measured against epsilon.
  enc.getEncoder().setDecryptAddedNoiseEnabled(false);
  PTileTensor plain(*he);
  enc.decrypt(plain, *this);
  return plain.assertIntegrity(epsilon);
}

void CTileTensor::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  const HeTraits& traits = he->getTraits();
  // The caller's stream formatting is saved here and put back after the header line, so content
  // and tiles print with the caller's flags and precision.
  ios_base::fmtflags flags = out.flags();
  streamsize precision = out.precision();
  PrintUtils::printTitle(out, "CTileTensor", title);
  if (!packed) {
    out << " EMPTY packed=0" << endl;
    return;
  }
  out << " " << shape;
  if (lazyMode == LAZY_ENCODING)
    out << " LAZY_ENCODING lazyCI=" << lazyChainIndex;
  else if (lazyMode == LAZY_LOADING)
    out << " LAZY_LOADING lazyCI=" << lazyChainIndex;
  out << " packed=" << (packed ? 1 : 0);
  if (traits.getSupportsExplicitChainIndices())
    out << " CI=" << getChainIndex();
  if (traits.getSupportsScaledEncoding())
    out << " logscale=" << log2(getTileByFlatIndex(0).getScale()) << " ";
  out << " tiles=" << getNumUsedTiles() << " memory="
      << PrintUtils::bytesToString(static_cast<long double>(getEstimatedMemoryUsageBytes())) << endl;
  out.flags(flags);
  out.precision(precision);
  if (verbosity < VERBOSITY_REGULAR)
    return;
  // A mockup context passes the multi-party and secret-key checks but still honours
  // DecryptedValuesHidden, which is tested after them.
  bool mockup = traits.getIsMockup();
  if (he->isMultiParty() && !mockup)
    out << "MULTI KEY - content hidden" << endl;
  else if (!he->hasSecretKey() && !mockup)
    out << "NO SECRET KEY - content hidden" << endl;
  else if (DecryptedValuesHidden::active())
    out << "VALUES HIDDEN - content hidden" << endl;
  else {
    if (mockup)
      out << "(MOCKUP)" << endl;
    TTEncoder enc(*he, NONE);
    PTileTensor plain(*he);
    enc.decrypt(plain, *this);
    plain.debugPrintContent(out);
  }
  if (verbosity < VERBOSITY_DETAILED)
    return;
  out << endl << "Tile Tensor Tiles:" << endl;
  TensorIterator it = getExternalIterator();
  // VERBOSITY_DETAILED lists the tiles at regular verbosity; only the extra detailed level is
  // passed down as it is.
  Verbosity tileVerbosity = verbosity == VERBOSITY_EXTRA_DETAILED ? VERBOSITY_EXTRA_DETAILED : VERBOSITY_REGULAR;
  do {
    out << it.getIndices() << endl;
    getTileByFlatIndex(it.getPos()).debugPrint("Tile index " + to_string(it.getPos()), tileVerbosity, out);
  } while (it.next());
}

} // namespace ulvarix
