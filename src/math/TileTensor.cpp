/*
 * Keeps a tile tensor's shape consistent with the tiles it holds, turns tile indexes into flat
 * positions, and saves and loads the fields common to both kinds of tensor. The tiles are reached
 * through virtual methods, so shape and tiles are separate state that validatePacked compares
 * before several operations touch a tile. In the lazy modes some of these checks are skipped,
 * because the shape may be known while no tiles are held. Loading reads the fields in the order
 * saveImpl writes them, then checks the slot count where tiles are expected.
 */
#include "math/TileTensor.h"

#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TensorIterator.h"
#include "math/TensorUtils.h"

#include <boost/numeric/ublas/tensor/extents.hpp>

using namespace std;

namespace ulvarix {

namespace {

// Longest lazy-load file name a saved tile tensor may carry (the stored length counts the NUL).
constexpr int64_t maxLazyLoadFileLength = 10240;

} // namespace

TileTensor::TileTensor(const HeContext& he) : he(&he) {}

TileTensor::TileTensor(const HeContext& he, const TTShape& shape) : he(&he), shape(shape) {}

TileTensor::~TileTensor() = default;

int32_t TileTensor::getContextId() const { return he->getContextId(); }

vector<int> TileTensor::tileArrayExtents(const vector<int>& externalSizes)
{
  // A negative size means the shape is incomplete. This is tested over all dims before the zero
  // test, so {0,-1} is reported as incomplete.
  for (int e : externalSizes)
    if (e < 0)
      throw invalid_argument("Object must have a complete shape");
  // Tiles are held flat in column-major order, so one dim is as good as several.
  if (externalSizes.empty())
    throw invalid_argument("A tile tensor needs at least one dim");
  for (int e : externalSizes)
    if (e == 0)
      throw invalid_argument("A tile tensor cannot have a dim without tiles");
  return externalSizes;
}

vector<size_t> TileTensor::columnMajorStrides(const vector<int>& extents)
{
  // Each stride is the product of the extents before it: {2,3,4} gives {1,2,6}.
  vector<size_t> res(extents.size(), 1);
  for (size_t k = 1; k < extents.size(); ++k)
    res[k] = res[k - 1] * static_cast<size_t>(extents[k - 1]);
  return res;
}

size_t TileTensor::tileCount(const vector<int>& extents)
{
  size_t res = 1;
  for (int e : extents)
    res *= static_cast<size_t>(e);
  return res;
}

void TileTensor::checkFlatIndex(int i) const
{
  // A tensor that holds no tiles has a count of 0, so every index is reported.
  if (i < 0 || i >= getNumHeldTiles())
    shape.reportError("Accessing tensor by an illegal flat index " + to_string(i), -1);
}

void TileTensor::validatePacked() const
{
  if (!packed)
    throw runtime_error("This tile tensor has not been packed");
  shape.validate();
  // The shape can be changed in place from Python; tiles laid out for another shape would be indexed out
  // of range.
  const vector<int> extents = tileArrayExtents(shape.getExternalSizes());
  // The count alone is not enough: external sizes {2,3} and {3,2} both need 6 tiles, but their
  // strides are {1,2} and {1,3}, so the same indexes would reach different tiles.
  if (static_cast<size_t>(getNumHeldTiles()) != tileCount(extents) || getTileStrides() != columnMajorStrides(extents))
    throw runtime_error("The shape of this tile tensor does not match its tiles");
  checkSlotsInTile();
}

void TileTensor::checkSlotsInTile() const
{
  if (shape.getNumDims() == 0)
    return;
  const int64_t expected = he->slotCount();
  int64_t slots = 1;
  // Stops once the product passes the slot count, so the remaining tile sizes cannot make it grow
  // further.
  for (int t : shape.getTileSizes())
    if ((slots *= t) > expected)
      break;
  if (slots != expected)
    throw runtime_error("The tiles of this tile tensor's shape " + shape.toString() + " do not have the " +
                        to_string(expected) + " slots of its context");
}

int TileTensor::getNumUsedTiles() const
{
  // A lazy tensor may hold no tiles yet, so its count comes from the shape without the packed
  // check.
  if (lazyMode == NONE)
    validatePacked();
  return shape.getNumUsedTiles();
}

TensorIterator TileTensor::getExternalIterator() const
{
  // Column-major order matches the tile layout, so the iterator's position is the flat index of
  // the tile at its current indices.
  return TensorIterator(shape.getExternalSizes(), true);
}

int64_t TileTensor::getEstimatedMemoryUsageBytes() const
{
  if (!packed)
    return -1;
  if (lazyMode == NONE)
    shape.validate();
  if (shape.getNumUsedTiles() == 0)
    return 0;
  // Tile 0 stands for all the others: its size is multiplied by the number of used tiles. A
  // negative size from it makes the whole estimate -1, the same answer as for an unpacked tensor.
  int64_t b = getTileByFlatIndex(0).getEstimatedMemoryUsageBytes();
  if (b < 0)
    return -1;
  return b * shape.getNumUsedTiles();
}

void TileTensor::reinterpretOriginalSize(int dim, int newSize)
{
  // The tiles must match the shape before the dim's original size is changed; the tiles themselves
  // are not touched here.
  validatePacked();
  if (dim < 0 || dim >= shape.getNumDims())
    shape.reportError("Given dim " + to_string(dim) + " doesn't exists", -1);
  shape.getDim(dim).reinterpretOriginalSize(newSize);
}

int TileTensor::tileIndsToFlatInd(const vector<int>& inds) const
{
  int n = shape.getNumDims();
  int k = static_cast<int>(inds.size());
  if (k > n)
    shape.reportError("Accessing a tensor with too many indices: " + to_string(k), -1);
  // Trailing indices may be left out only where the external size is at most 1, since the missing
  // index can then only be 0. With external sizes {4,1}, the single index {3} is enough.
  for (int d = k; d < n; ++d) {
    shape.validateDimExists(d);
    if (shape.getDim(d).getExternalSize() > 1)
      shape.reportError("Accessing a tensor with " + to_string(k) +
                            " indices, but the tensor has additional non-trivial dimensions",
                        d);
  }
  // Dim 0 has stride 1, so its index already is the flat position and the strides are not needed.
  if (k == 1) {
    int i = inds[0];
    if (i < 0 || i >= shape.getDim(0).getExternalSize())
      shape.reportError("Accessing order 1 tensor with illegal tile index " + to_string(i), -1);
    return i;
  }
  if (k == 0)
    return 0;
  // With strides {1,2,6}, indices {1,2,3} give 1 + 4 + 18 = 23, the last of 24 tiles. Every index
  // is checked against its own dim, because an index too large in one dim could still land on an
  // existing tile.
  vector<size_t> strides = getTileStrides();
  size_t res = 0;
  for (int d = 0; d < k; ++d) {
    int i = inds[d];
    if (i < 0 || i >= shape.getDim(d).getExternalSize())
      shape.reportError("Accessing a tensor with illegal tile index " + to_string(i), d);
    res += static_cast<size_t>(i) * strides.at(d);
  }
  return static_cast<int>(res);
}

void TileTensor::setDimUnknown(int dim)
{
  shape.validateDimExists(dim);
  // Only the shape's record of the dim changes; no tile is read or written.
  shape.getDim(dim).setUnusedSlotsUnknown();
}

void TileTensor::toDevice(DeviceType type, int deviceId)
{
  for (int i = 0;; ++i) {
    // In mode NONE the shape is validated again before every tile, and the used count is read
    // anew, so a shape changed during the loop is noticed before the next index is used. The first
    // pass validates even when no tile is used.
    if (lazyMode == NONE)
      validatePacked();
    if (i >= shape.getNumUsedTiles())
      break;
    getTileByFlatIndexImpl(i).toDevice(type, deviceId);
  }
}

pair<DeviceType, int> TileTensor::getCurrentDevice() const
{
  validatePacked();
  // Tile 0 answers for the whole tensor.
  return getTileByFlatIndex(0).getCurrentDevice();
}

void TileTensor::printInfo(const string& title, ostream& out) const
{
  // The caller's stream format is put back on both the normal and the throwing path.
  ios_base::fmtflags flags = out.flags();
  streamsize precision = out.precision();
  try {
    if (!title.empty())
      out << title << ": ";
    out << (isEncrypted() ? "[C]" : "[P]") << " ";
    if (lazyMode != NONE && !packed)
      out << "[sleep] ";
    out << shape;
    out << " tiles=" << getNumUsedTiles();
    out << " ci=" << getChainIndex();
    out << " memory=" << PrintUtils::bytesToString(static_cast<long double>(getEstimatedMemoryUsageBytes()));
    if (packed)
      out << " dev=" << PrintUtils::deviceToString(getCurrentDevice());
    else
      out << "[not packed]";
    out << endl;
  } catch (...) {
    // The calls above can throw with part of the line already written, for instance
    // getNumUsedTiles on an unpacked tensor in mode NONE.
    out.flags(flags);
    out.precision(precision);
    throw;
  }
  out.flush();
  out.flags(flags);
  out.precision(precision);
}

void TileTensor::printTtInfo(shared_ptr<const TileTensor> tt, const string& title, ostream& out)
{
  if (tt) {
    tt->printInfo(title, out);
    return;
  }
  if (!title.empty())
    out << title << ": ";
  out << " not initialized" << endl;
}

// Counts a save in the context's operation statistics without writing any file. Works only on a
// debug-empty context in LAZY_LOADING mode; the reference cast throws std::bad_cast if the context
// is not an EmptyContext.
void TileTensor::fakeSaveToFile()
{
  always_assert(he->getTraits().getIsDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(packed);
  const auto& empty = dynamic_cast<const EmptyContext&>(*he);
  empty.increaseOpCounter(isEncrypted() ? RunStats::C_SAVE : RunStats::P_SAVE, getChainIndex(),
                          getCurrentDevice().first, shape.getNumUsedTiles());
  // Cleared last, because getCurrentDevice above refuses an unpacked tensor.
  packed = false;
}

void TileTensor::fakeLoadFromFile()
{
  always_assert(he->getTraits().getIsDebugEmpty());
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!packed);
  const auto& empty = dynamic_cast<const EmptyContext&>(*he);
  // Set before the counting, the reverse of fakeSaveToFile, since getCurrentDevice validates that
  // the tensor is packed.
  packed = true;
  empty.increaseOpCounter(isEncrypted() ? RunStats::C_LOAD : RunStats::P_LOAD, getChainIndex(),
                          getCurrentDevice().first, shape.getNumUsedTiles());
}

void TileTensor::saveImpl(ostream& out) const
{
  // The order and widths here must stay in step with loadImpl. No tiles are written by this
  // method.
  shape.save(out);
  BinIoUtils::writeBool(out, packed);
  BinIoUtils::writeInt32(out, lazyMode);
  BinIoUtils::writeInt32(out, lazyChainIndex);
  BinIoUtils::writeString(out, lazyLoadFile);
}

void TileTensor::skipEarlierSlotBounds(istream& in, int32_t mode)
{
  // Two bounds, a flag and a third bound; then one bound per later flag, and the moments' 14 doubles.
  BinIoUtils::readDouble(in);
  BinIoUtils::readBool(in);
  BinIoUtils::readDouble(in);
  // A later flag counts only if the one before it is set, so the first missing flag ends the
  // reading. The mode passed in must still carry its high bits.
  if ((mode & zeroingNoiseFlag) == 0)
    return;
  BinIoUtils::readDouble(in);
  if ((mode & usedScaleFlag) == 0)
    return;
  BinIoUtils::readDouble(in);
  if ((mode & momentsFlag) == 0)
    return;
  for (int i = 0; i < 14; ++i)
    BinIoUtils::readDouble(in);
}

void TileTensor::checkLoadedTileCountFits(istream& in) const
{
  const int64_t available = BinIoUtils::remainingBytes(in);
  // A negative count means the remaining length is not known, so the check is left out.
  if (available < 0)
    return;
  int64_t count = 1;
  for (int e : shape.getExternalSizes()) {
    if (e <= 0)
      throw runtime_error("Loaded tile tensor shape has a non-positive external size");
    count *= e;
    // Compared after every factor, so oversized shapes fail early: sizes {1000,1000} with 5000
    // bytes left pass at 1000 and throw at 1000000.
    if (count > available)
      throw runtime_error("Loaded tile tensor shape needs more tiles than the input holds: it is truncated or corrupt");
  }
}

void TileTensor::loadImpl(istream& in)
{
  shape.load(in);
  packed = BinIoUtils::readBool(in);
  int mode = BinIoUtils::readInt32(in);
  // Only ciphertext tensors wrote the earlier bounds; each later flag comes with the ones before it.
  const int32_t earlier = mode;
  const bool followed = (mode & followedBoundsFlag) != 0 && isEncrypted();
  if (followed) {
    const bool zeroing = (mode & zeroingNoiseFlag) != 0;
    const bool used = zeroing && (mode & usedScaleFlag) != 0;
    // Clears only flags that form an unbroken chain from the first one. A mode of
    // followedBoundsFlag + 2 becomes LAZY_LOADING, while a flag without its predecessor, or any
    // flag on a plaintext tensor, stays set and fails the range check below.
    mode &= ~(followedBoundsFlag | (zeroing ? zeroingNoiseFlag : 0) | (used ? usedScaleFlag : 0) |
              (used && (mode & momentsFlag) != 0 ? momentsFlag : 0));
  }
  if (mode < NONE || mode > LAZY_LOADING)
    throw runtime_error("Unknown lazy mode in a saved tile tensor: " + to_string(mode));
  lazyMode = static_cast<LazyMode>(mode);
  lazyChainIndex = BinIoUtils::readInt32(in);
  lazyLoadFile = BinIoUtils::readString(in, maxLazyLoadFileLength);
  // The bounds come after the file name in the input, so they are skipped only now, using the
  // unstripped mode.
  if (followed)
    skipEarlierSlotBounds(in, earlier);
  // Tiles laid out for another slot count would be indexed out of range.
  if (packed || lazyMode == LAZY_ENCODING)
    checkSlotsInTile();
}

} // namespace ulvarix
