/*
 * Holds the ciphertext tiles of a tile tensor as a flat vector plus the extents that give it its
 * multi-dimensional layout; the two are set and cleared together. Tiles come from a shape, from
 * given ciphertexts or from a stream, and the packed flag records that they hold content. In lazy
 * loading mode sleep drops the tiles and wakeup reads them back from the file, while the shape and
 * the recorded chain index stay available in between.
 */
#include "math/CTileTensor.h"

#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<CTileTensor>("CTileTensor");

} // namespace

CTileTensor::CTileTensor(const HeContext& he) : TileTensor(he) {}

CTileTensor::CTileTensor(const HeContext& he, const TTShape& shape) : TileTensor(he, shape)
{
  resizeTiles(shape.getExternalSizes());
}

CTileTensor::CTileTensor(const CTileTensor& src)
    : TileTensor(src), tiles(src.tiles), tileExtents(src.tileExtents)
{
}

// The base part is copied, since a named src is an lvalue; only the tiles and extents are moved.
CTileTensor::CTileTensor(CTileTensor&& src) noexcept
    : TileTensor(src), tiles(std::move(src.tiles)), tileExtents(std::move(src.tileExtents))
{
  src.tiles.clear();
  src.tileExtents.clear();
}

CTileTensor& CTileTensor::operator=(const CTileTensor& src)
{
  if (this == &src)
    return *this;
  TileTensor::operator=(src);
  tiles.clear();
  tiles.reserve(src.tiles.size());
  for (const CTile& t : src.tiles) {
    tiles.emplace_back(*he);
    tiles.back() = t;
  }
  tileExtents = src.tileExtents;
  return *this;
}

CTileTensor& CTileTensor::operator=(CTileTensor&& src) noexcept
{
  // Without this check a self-move would end with the tensor's own tiles cleared below.
  if (this == &src)
    return *this;
  TileTensor::operator=(src);
  tiles = std::move(src.tiles);
  tileExtents = std::move(src.tileExtents);
  src.tiles.clear();
  src.tileExtents.clear();
  return *this;
}

CTileTensor::~CTileTensor()
{
  // Tiles are released one at a time from the back.
  while (!tiles.empty())
    tiles.pop_back();
}

void CTileTensor::resizeTiles(const vector<int>& externalSizes)
{
  vector<int> extents = tileArrayExtents(externalSizes);
  tiles = makeTiles<CTile>(extents);
  tileExtents = extents;
}

void CTileTensor::clearTiles()
{
  tiles.clear();
  tileExtents.clear();
}

// Completes and checks the shape of a lone tile, so every dim must fit in one tile. With tile size
// 8, an incomplete dim gets original size 8, an original size of 9 is an error, and 5 is accepted
// only if its unused slots are flagged unknown, because nothing here inspects what the given tile
// holds in them.
void CTileTensor::verifyAndCompleteTileShape(TTShape& shape)
{
  if (shape.includesDuplicatedSlots())
    shape.reportError("A shape without any duplicated slots is expected", -1);
  for (int i = 0; i < shape.getNumDims(); ++i) {
    TTDim& dim = shape.getDim(i);
    if (dim.isIncomplete()) {
      dim.setOriginalSize(dim.getTileSize(), false);
      continue;
    }
    if (dim.getOriginalSize() > dim.getTileSize())
      shape.reportError("The original size of the given shape must not be greater than its tile size", i);
    if (dim.getOriginalSize() < dim.getTileSize() && !dim.getAreUnusedSlotsUnknown())
      shape.reportError("Unused slots must be unknown", i);
  }
}

CTileTensor CTileTensor::createSingleTile(const HeContext& he, const TTShape& shape, const CTile& tile)
{
  TTShape completed(shape);
  verifyAndCompleteTileShape(completed);
  CTileTensor res(he, completed);
  res.tiles.at(0) = tile;
  res.packed = true;
  return res;
}

// The vector must follow the flat tile order of the shape, as tiles are copied index by index.
// Only the count is checked, not the order.
CTileTensor CTileTensor::internalCreateFromCTileVector(const HeContext& he, const TTShape& shape,
                                                       const vector<CTile>& tiles)
{
  if (static_cast<int>(tiles.size()) != shape.getNumUsedTiles())
    shape.reportError("Number of tiles in the given shape doesn't match the vector size. The given shape has " +
                          to_string(shape.getNumUsedTiles()) + " tiles. While the given vector is of size " +
                          to_string(tiles.size()) + ".",
                      -1);
  if (shape.isIncomplete())
    shape.reportError("Object must have a complete shape", -1);
  CTileTensor res(he, shape);
  for (size_t i = 0; i < tiles.size(); ++i)
    res.tiles[i] = tiles[i];
  res.packed = true;
  return res;
}

void CTileTensor::internalSetPacked()
{
  always_assert(!packed);
  packed = true;
}

// Strides come from the extents of the tiles held, in column-major order: the first dim varies
// fastest, so extents 2, 3, 4 give strides 1, 2, 6.
vector<size_t> CTileTensor::getTileStrides() const { return columnMajorStrides(tileExtents); }

CTile& CTileTensor::getTileByFlatIndexImpl(int i)
{
  checkFlatIndex(i);
  return tiles[i];
}

const CTile& CTileTensor::getTileByFlatIndex(int i) const
{
  checkFlatIndex(i);
  return tiles[i];
}

CTile& CTileTensor::getTileAtImpl(const vector<int>& inds)
{
  return getTileByFlatIndexImpl(tileIndsToFlatInd(inds));
}

const CTile& CTileTensor::getTileAt(const vector<int>& inds) const
{
  return getTileByFlatIndex(tileIndsToFlatInd(inds));
}

shared_ptr<Tile> CTileTensor::getTileByFlatIndexLazy(int i, const vector<int>& masks) const
{
  always_assert(!isSleeping());
  always_assert(ulvarixInternalFlags().lazyGpu);
  if (!masks.empty())
    throw invalid_argument("Masks not supported");
  // The device transfer is made on a copy, so the tile held here stays where it is.
  auto res = make_shared<CTile>(getTileByFlatIndex(i));
  res->toDevice(DEVICE_GPU, 0);
  return res;
}

int CTileTensor::getChainIndex() const
{
  // A lazy tensor answers from the recorded value, so the question works while it has no tiles.
  if (lazyMode != NONE)
    return lazyChainIndex;
  validatePacked();
  return getTileByFlatIndex(0).getChainIndex();
}

// Without toFile the tiles are dropped unsaved, so the file must already hold the current content
// for a later wakeup to restore it. A tensor that is not lazy, or not packed, is left alone.
void CTileTensor::sleep(bool toFile)
{
  if (lazyMode == NONE || !packed)
    return;
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!lazyLoadFile.empty());
  if (toFile) {
    if (he->getTraits().getIsDebugEmpty()) {
      fakeSaveToFile();
      return;
    }
    saveToFile(lazyLoadFile);
  }
  // Cleared only after the save, because saveImpl writes tiles only while packed is set.
  packed = false;
  clearTiles();
}

void CTileTensor::wakeup()
{
  if (lazyMode == NONE || packed)
    return;
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!lazyLoadFile.empty());
  if (he->getTraits().getIsDebugEmpty()) {
    fakeLoadFromFile();
    return;
  }
  // Loading into a temporary lets the shape and chain index be compared with the recorded ones
  // before anything here changes, and keeps this tensor's own lazy settings.
  CTileTensor tmp(*he);
  tmp.loadFromFile(lazyLoadFile);
  always_assert(tmp.getShape() == shape);
  always_assert(tmp.getChainIndex() == getChainIndex());
  tiles = std::move(tmp.tiles);
  tileExtents = std::move(tmp.tileExtents);
  packed = true;
}

void CTileTensor::saveImpl(ostream& out) const
{
  TimerSection timer("CTileTensor::save");
  // The base part goes first: loadImpl needs its shape and packed flag to know whether tiles
  // follow and how many.
  TileTensor::saveImpl(out);
  if (!packed)
    return;
  for (const CTile& t : tiles)
    t.save(out);
}

void CTileTensor::loadImpl(istream& in)
{
  TimerSection timer("CTileTensor::load");
  // Loaded into a fresh tensor and moved in whole: a failed load leaves this one as it was.
  CTileTensor loaded(*he);
  loaded.TileTensor::loadImpl(in);
  if (loaded.packed) {
    // The tile count is derived from the loaded shape, so it is checked against the stream before
    // any tile is read.
    loaded.checkLoadedTileCountFits(in);
    loaded.tileExtents = tileArrayExtents(loaded.shape.getExternalSizes());
    loaded.tiles = loadTiles<CTile>(*he, in, tileCount(loaded.tileExtents));
  }
  requireContentReadWhole(in);
  *this = std::move(loaded);
}

} // namespace ulvarix
