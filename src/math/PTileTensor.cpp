/*
 * Keeps the plaintext tiles of a tile tensor and, in the lazy modes, the means to rebuild them:
 * raw values to encode, or a file to load. sleep() drops the tiles and wakeup() restores them,
 * with packed telling whether they are in memory; getTileByFlatIndexLazy() can encode a single
 * tile without waking the tensor. Copying, saving and loading carry the raw values along with the
 * mode. Arithmetic with encrypted tensors is handed to CTileTensor.
 */
#include "math/PTileTensor.h"

#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "circuit/Circuit.h"
#include "circuit/TensorRepository.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTEncoder.h"
#include "math/TTTileMapping.h"

using namespace std;

namespace ulvarix {

namespace {

// The initializer is there for its side effect: it registers the class under this name during
// static initialization.
const bool registered = registerSaveableClass<PTileTensor>("PTileTensor");

// Under a circuit-recording context, lazily encoded raw data is named by the next id of the
// circuit's tensor repository, so that the recorded circuit encodes its tiles at run time.
int nextRawDataId(const HeContext& he)
{
  if (!he.getTraits().getIsCircuit())
    return -1;
  // The cast is to a reference, so a context that reports being a circuit without being a
  // CircuitContext throws std::bad_cast.
  const CircuitContext& circuitContext = dynamic_cast<const CircuitContext&>(he);
  // The counter belongs to the circuit's repository, so a call uses up an id and tensors of the
  // same circuit get different ones.
  return circuitContext.getCircuit().getTensorRepository()->nextTensorId++;
}

} // namespace

PTileTensor::PTileTensor(const HeContext& he) : TileTensor(he) {}

PTileTensor::PTileTensor(const HeContext& he, const TTShape& shape) : TileTensor(he, shape)
{
  resizeTiles(shape.getExternalSizes());
}

PTileTensor::PTileTensor(const PTileTensor& src) : TileTensor(src) { copyFrom(src); }

PTileTensor& PTileTensor::operator=(const PTileTensor& src)
{
  // Needed because copyFrom() clears the tiles before reading those of src, which would empty the
  // tensor on self-assignment.
  if (this == &src)
    return *this;
  TileTensor::operator=(src);
  copyFrom(src);
  return *this;
}

PTileTensor::~PTileTensor() = default;

// Copies carry all raw data together with the flag that says which one is the truth, so
// that a copy of a lazily encoded tensor wakes and decodes like the original.
void PTileTensor::copyFrom(const PTileTensor& src)
{
  tiles.clear();
  tiles.reserve(src.tiles.size());
  for (const PTile& t : src.tiles) {
    tiles.emplace_back(*he);
    tiles.back() = t;
  }
  tileExtents = src.tileExtents;
  // Raw values are copied deeply, so clearing or replacing them in one tensor leaves the other
  // intact; a null pointer stays null.
  rawData = src.rawData ? make_unique<DoubleTensor>(*src.rawData) : nullptr;
  rawDataComplex = src.rawDataComplex ? make_unique<ComplexTensor>(*src.rawDataComplex) : nullptr;
  preprocessedShape = src.preprocessedShape;
  rawDataIsComplex = src.rawDataIsComplex;
  // The id is carried over rather than renewed, so both tensors refer to the same raw data in the
  // circuit.
  valsId = src.valsId;
  tileMapping = src.tileMapping;
}

void PTileTensor::resizeTiles(const vector<int>& externalSizes)
{
  vector<int> extents = tileArrayExtents(externalSizes);
  tiles = makeTiles<PTile>(extents);
  tileExtents = extents;
}

void PTileTensor::clearTiles()
{
  // Tiles and extents are cleared together, since the strides are computed from the extents.
  tiles.clear();
  tileExtents.clear();
}

PTileTensor PTileTensor::internalCreateFromPTileVector(const HeContext& he, const TTShape& shape,
                                                       const vector<PTile>& tiles)
{
  if (static_cast<int>(tiles.size()) != shape.getNumUsedTiles())
    shape.reportError("Number of tiles in the given shape doesn't match the vector size. The given shape has " +
                          to_string(shape.getNumUsedTiles()) + " tiles. While the given vector is of size " +
                          to_string(tiles.size()) + ".",
                      -1);
  if (shape.isIncomplete())
    shape.reportError("Object must have a complete shape", -1);
  PTileTensor res(he, shape);
  for (size_t i = 0; i < tiles.size(); ++i)
    res.tiles[i] = tiles[i];
  // Set by hand because the tiles were copied in rather than encoded.
  res.packed = true;
  return res;
}

vector<size_t> PTileTensor::getTileStrides() const { return columnMajorStrides(tileExtents); }

PTile& PTileTensor::getTileByFlatIndexImpl(int i)
{
  checkFlatIndex(i);
  // The caller may change the tile, now or later.
  return tiles[i];
}

const PTile& PTileTensor::getTileByFlatIndex(int i) const
{
  checkFlatIndex(i);
  return tiles[i];
}

PTile& PTileTensor::getTileAtImpl(const vector<int>& inds)
{
  return getTileByFlatIndexImpl(tileIndsToFlatInd(inds));
}

shared_ptr<Tile> PTileTensor::getTileByFlatIndexLazy(int index, const vector<int>& mask) const
{
  // The tile already exists here, so a copy of it goes to the GPU and the stored one stays where
  // it is. A mask can only be applied while encoding, so it is refused.
  if (lazyMode == NONE || packed) {
    always_assert(ulvarixInternalFlags().lazyGpu);
    if (!mask.empty())
      throw invalid_argument("Masks not supported");
    auto res = make_shared<PTile>(getTileByFlatIndex(index));
    res->toDevice(DEVICE_GPU, 0);
    return res;
  }
  // A single tile can be built only from raw values; a sleeping LAZY_LOADING tensor stops here.
  always_assert(lazyMode == LAZY_ENCODING);
  auto res = make_shared<PTile>(*he);
  if (he->getTraits().getIsDebugEmpty()) {
    Encoder(*he).encode(*res, vector<double>(), lazyChainIndex);
    return res;
  }
  TTEncoder enc(*he, NONE);
  // Complex values are laid out by preprocessedShape and real ones by shape, the same split that
  // wakeup() makes.
  if (rawDataIsComplex) {
    always_assert(rawDataComplex);
    enc.encodeOneTile(*res, preprocessedShape, *rawDataComplex, valsId, index, mask, lazyChainIndex,
                      tileMapping);
  } else {
    always_assert(rawData);
    enc.encodeOneTile(*res, shape, *rawData, valsId, index, mask, lazyChainIndex, tileMapping);
  }
  return res;
}

int PTileTensor::getChainIndex() const
{
  // In a lazy mode the recorded index answers even while the tensor sleeps. Otherwise tile 0
  // speaks for the whole tensor, which therefore has to be packed.
  if (lazyMode != NONE)
    return lazyChainIndex;
  validatePacked();
  return getTileByFlatIndex(0).getChainIndex();
}

void PTileTensor::setChainIndex(int chainIndex)
{
  TimerSection timer("PTileTensor::setChainIndex");
  if (lazyMode != NONE) {
    // The recorded index is what a later encoding uses, so a sleeping tensor needs nothing more.
    // An awake one goes on to change its tiles too, which keeps both in step.
    lazyChainIndex = chainIndex;
    if (!packed)
      return;
  }
  validatePacked();
  for (PTile& t : tiles)
    t.setChainIndex(chainIndex);
}

void PTileTensor::setChainIndex(const PTileTensor& other) { setChainIndex(other.getChainIndex()); }

void PTileTensor::reduceChainIndex()
{
  TimerSection timer("PTileTensor::reduceChainIndex");
  setChainIndex(getChainIndex() - 1);
}

PTileTensor PTileTensor::getSetChainIndex(int chainIndex) const
{
  PTileTensor res(*this);
  res.setChainIndex(chainIndex);
  return res;
}

PTileTensor PTileTensor::getSetChainIndex(const PTileTensor& other) const
{
  return getSetChainIndex(other.getChainIndex());
}

PTileTensor PTileTensor::getReduceChainIndex() const
{
  PTileTensor res(*this);
  res.reduceChainIndex();
  return res;
}

void PTileTensor::setRawData(const DoubleTensor& vals)
{
  // Only one kind of raw data may be set at a time; clearRawData() has to come before a change of
  // kind.
  if (rawDataComplex)
    throw runtime_error("Can not set non-complex raw data when complex raw data is set");
  rawData = make_unique<DoubleTensor>(vals);
  valsId = nextRawDataId(*he);
}

void PTileTensor::setRawDataComplex(const ComplexTensor& vals)
{
  if (rawData)
    throw runtime_error("Can not set complex raw data when non-complex raw data is set");
  // This stores the values only. rawDataIsComplex and preprocessedShape, which wakeup() and
  // saveImpl() rely on, are not changed here.
  rawDataComplex = make_unique<ComplexTensor>(vals);
  valsId = nextRawDataId(*he);
}

void PTileTensor::clearRawData()
{
  rawData.reset();
  rawDataComplex.reset();
  rawDataIsComplex = false;
  valsId = -1;
}

void PTileTensor::sleep(bool toFile)
{
  // Without a lazy mode there is nothing to rebuild the tiles from, so they are kept; a tensor
  // already asleep is left alone.
  if (lazyMode == NONE || !packed)
    return;
  if (toFile) {
    always_assert(lazyMode == LAZY_LOADING);
    always_assert(!lazyLoadFile.empty());
    if (he->getTraits().getIsDebugEmpty()) {
      fakeSaveToFile();
      return;
    }
    // Saving must come before packed is cleared, because saveImpl() writes the tiles only while
    // the tensor is packed.
    saveToFile(lazyLoadFile);
  }
  packed = false;
  clearTiles();
}

void PTileTensor::wakeup()
{
  if (lazyMode == NONE || packed)
    return;
  if (lazyMode == LAZY_LOADING) {
    always_assert(!lazyLoadFile.empty());
    if (he->getTraits().getIsDebugEmpty()) {
      fakeLoadFromFile();
      return;
    }
    // Loading into a temporary lets shape and chain index be compared with the recorded ones
    // before the tiles are moved in, and keeps this tensor's own lazy state from being overwritten
    // by the file.
    PTileTensor tmp(*he);
    tmp.loadFromFile(lazyLoadFile);
    always_assert(tmp.getShape() == shape);
    always_assert(tmp.getChainIndex() == getChainIndex());
    tiles = std::move(tmp.tiles);
    tileExtents = std::move(tmp.tileExtents);
    packed = true;
    return;
  }
  if (rawDataIsComplex) {
    always_assert(!rawData);
    always_assert(rawDataComplex);
    // The complex encoder is given this tensor to fill, so its tiles are allocated first and
    // packed is set once it has finished.
    resizeTiles(shape.getExternalSizes());
    Encoder encoder(*he);
    TTComplexPackUtils::encodeComplex(*this, preprocessedShape, encoder, *rawDataComplex,
                                      lazyChainIndex, tileMapping,
                                      !he->getTraits().getIsDebugEmpty());
    packed = true;
  } else {
    always_assert(rawData);
    always_assert(!rawDataComplex);
    // Encoding replaces the shape; keep the raw data it reads from alive meanwhile.
    DoubleTensor vals(*rawData);
    TTShape s(shape);
    TTEncoder(*he, NONE).encode(*this, s, vals, lazyChainIndex);
  }
  // With the mode at LAZY_ENCODING on return, a later sleep() may drop the tiles again and the
  // next wakeup() encode them anew from the raw values.
  lazyMode = LAZY_ENCODING;
}

void PTileTensor::saveImpl(ostream& out) const
{
  // The order is the base data, the complex flag with its raw values, then the tiles. loadInto()
  // reads in this same order, so a change to one needs the matching change in the other.
  TileTensor::saveImpl(out);
  if (lazyMode == LAZY_ENCODING) {
    always_assert((lazyMode != LAZY_ENCODING) || rawData || rawDataComplex);
    BinIoUtils::writeBool(out, rawDataIsComplex);
    if (rawData)
      rawData->save(out);
    else {
      preprocessedShape.save(out);
      rawDataComplex->save(out);
    }
  }
  // A sleeping tensor writes no tiles; in LAZY_ENCODING mode the raw values above are enough to
  // rebuild them.
  if (packed)
    for (const PTile& t : tiles)
      t.save(out);
}

void PTileTensor::loadImpl(istream& in)
{
  // Loaded into a fresh tensor and copied in whole: a failed load leaves this one as it was.
  PTileTensor loaded(*he);
  loaded.loadInto(in);
  requireContentReadWhole(in);
  *this = loaded;
}

void PTileTensor::loadInto(istream& in)
{
  // Has to run first: it restores the shape, packed and lazyMode that decide what else is read.
  TileTensor::loadImpl(in);
  // Only a packed tensor, or one encoded lazily from raw values, holds tiles; they or their values follow in
  // the input.
  const bool holdsTiles = shape.getNumDims() > 0 && (packed || lazyMode == LAZY_ENCODING);
  if (holdsTiles) {
    checkLoadedTileCountFits(in);
    // Saved tiles are made as they are read, below; those encoded later from the raw values, now.
    if (!packed)
      resizeTiles(shape.getExternalSizes());
  }
  if (lazyMode == LAZY_ENCODING) {
    rawDataIsComplex = BinIoUtils::readBool(in);
    bool useMapping = ulvarixInternalFlags().useTileMappings;
    if (rawDataIsComplex) {
      preprocessedShape.load(in);
      rawDataComplex = make_unique<ComplexTensor>();
      rawDataComplex->load(in);
      // The id is not part of the saved data, so the loaded values get a new one from the current
      // context.
      valsId = nextRawDataId(*he);
      if (useMapping)
        tileMapping = TTTileMappingRepository::get().getTileMapping(preprocessedShape);
    } else {
      rawData = make_unique<DoubleTensor>();
      rawData->load(in);
      valsId = nextRawDataId(*he);
      // The mapping is not saved either but looked up again, here by shape and for complex values
      // by preprocessedShape.
      if (useMapping)
        tileMapping = TTTileMappingRepository::get().getTileMapping(shape);
    }
  }
  if (packed && holdsTiles) {
    // The number of tiles is not read at this point but follows from the shape; extents of 2 and
    // 3, for instance, call for 6 tiles.
    tileExtents = tileArrayExtents(shape.getExternalSizes());
    tiles = loadTiles<PTile>(*he, in, tileCount(tileExtents));
  }
}

// This and the methods below swap the roles and let the encrypted operand do the work, as the
// result is encrypted. The variants returning void change c itself and leave this tensor as it
// was.
CTileTensor PTileTensor::getMultiply(const CTileTensor& c) const { return c.getMultiplyPlain(*this); }
CTileTensor PTileTensor::getMultiplyRaw(const CTileTensor& c) const
{
  return c.getMultiplyPlainRaw(*this);
}
CTileTensor PTileTensor::getAdd(const CTileTensor& c) const { return c.getAddPlain(*this); }
CTileTensor PTileTensor::getAddRaw(const CTileTensor& c) const { return c.getAddPlainRaw(*this); }
void PTileTensor::addTo(CTileTensor& c) const { c.addPlain(*this); }
void PTileTensor::addToRaw(CTileTensor& c) const { c.addPlainRaw(*this); }
// The order matters for subtraction: c becomes c minus this tensor.
void PTileTensor::subFrom(CTileTensor& c) const { c.subPlain(*this); }
void PTileTensor::subFromRaw(CTileTensor& c) const { c.subPlainRaw(*this); }
void PTileTensor::multiplyTo(CTileTensor& c) const { c.multiplyPlain(*this); }
void PTileTensor::multiplyToRaw(CTileTensor& c) const { c.multiplyPlainRaw(*this); }
CTileTensor PTileTensor::getMultiplyAndSum(const CTileTensor& c, int dim) const
{
  return c.getMultiplyPlainAndSum(*this, dim);
}
void PTileTensor::multiplyAndSumTo(CTileTensor& c, int dim) const
{
  c.multiplyPlainAndSum(*this, dim);
}

} // namespace ulvarix
