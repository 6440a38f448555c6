/*
 * Packs the filters and biases of an interleaved convolution into tile tensors and hands out the
 * filter tile that each contribution is multiplied by. Construction scatters plain values into the
 * packed layout through a dimension mapping and then encodes or encrypts them; decoding walks the
 * same mapping backwards. During a convolution, getMaskedFilterTile lends a stored tile, makes a
 * masked copy, or has the tile encoded on the fly. On-the-fly tiles without a mask go through a
 * mutex-guarded cache, which holds tiles only between initCache and clearCache.
 */
#include "math/TTConvFilters.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTEncoder.h"
#include "math/TensorIterator.h"
#include "math/TensorIteratorTargets.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<TTConvFilters>("TTConvFilters");

// A tile this object keeps, handed out without ownership.
shared_ptr<const Tile> borrowed(const Tile& t) { return shared_ptr<const Tile>(&t, [](const Tile*) {}); }

} // namespace

TTConvFilters::TTConvFilters(const HeContext& he) : config(he) {}

TTConvFilters::TTConvFilters(const TTConvConfig& configIn, const DoubleTensor* plainFilters,
                             const DoubleTensor* plainBiases)
    : config(configIn)
{
  config.finalize();
  // Plain values must come exactly when the configuration carries a shape for them; the
  // dereference of filterShape below relies on it.
  always_assert((plainFilters != nullptr) == config.filterShape.has_value());
  always_assert((plainBiases != nullptr) == config.biasShape.has_value());

  if (plainFilters != nullptr) {
    filters = encodeMappedConditionalEncrypt(config.encrypted, *config.filterShape, *plainFilters, getFiltersMapping(),
                                             config.filtersChainIndex, config.filtersLazyFile);
    // One 1 per slot, multiplied into stored filter tiles in debug-empty mode, where no real mask
    // is worked out.
    onesMask.assign(config.getHeContext().slotCount(), 1);
  }
  if (plainBiases != nullptr) {
    TTShape shape;
    // Must run before the encoding, because it also fills shape, and the mapping's indices refer
    // to that filled shape.
    vector<vector<int>> mapping = getBiasesMapping(shape);
    biases = encodeMappedConditionalEncrypt(config.encrypted, shape, *plainBiases, mapping, config.biasesChainIndex,
                                            config.biasesLazyFile);
  }
}

shared_ptr<TileTensor> TTConvFilters::encodeConditionalEncrypt(bool encrypt, const TTShape& shape,
                                                               const DoubleTensor& vals, int chainIndex,
                                                               const string& lazyFile) const
{
  const HeContext& he = config.getHeContext();
  TTEncoder enc(he, config.lazyMode);
  if (ulvarixInternalFlags().lazyGpu)
    enc.getEncoder().setDefaultDevice(DEVICE_CPU, 0);
  if (encrypt) {
    auto res = make_shared<CTileTensor>(he);
    res->setLazyLoadFile(lazyFile);
    enc.encodeEncrypt(*res, shape, vals, chainIndex);
    return res;
  }
  auto res = make_shared<PTileTensor>(he);
  res->setLazyLoadFile(lazyFile);
  enc.encode(*res, shape, vals, chainIndex);
  return res;
}

namespace {

// Visits every element of a tensor of valsShape with its position there and in the scattered tensor.
template <typename F>
void forEachMapped(const vector<int>& valsShape, const vector<int>& scatteredShape, const vector<vector<int>>& mapping,
                   F&& visit)
{
  // The remap target ties dst to src: each step of src moves dst to the mapped position, so both
  // positions passed to visit belong to the same element. List k of the mapping names the
  // scattered dimensions that source dimension k is laid along.
  TensorIterator dst(scatteredShape, true);
  GeneralRemapIteratorTarget remap(dst, mapping);
  remap.validate(valsShape);
  TensorIterator src(valsShape, true);
  src.setTarget(remap);
  do
    visit(src.getPos(), dst.getPos());
  while (src.next());
}

// The values a mapped encoding scattered, gathered back into a tensor of valsShape.
DoubleTensor gatherMapped(const TileTensor& packed, const vector<int>& valsShape, const vector<vector<int>>& mapping)
{
  DoubleTensor scattered = TTEncoder(packed.getHeContext(), NONE).decodeAnyDouble(packed);
  DoubleTensor res(valsShape);
  const double* in = scattered.data();
  double* out = res.data();
  // The exact reverse of the scatter in encodeMappedConditionalEncrypt: same mapping, with source
  // and destination swapped in the assignment.
  forEachMapped(valsShape, scattered.getShape(), mapping, [&](size_t src, size_t dst) { out[src] = in[dst]; });
  return res;
}

} // namespace

shared_ptr<TileTensor> TTConvFilters::encodeMappedConditionalEncrypt(bool encrypt, const TTShape& shape,
                                                                     const DoubleTensor& vals,
                                                                     const vector<vector<int>>& mapping,
                                                                     int chainIndex, const string& lazyFile) const
{
  // Takes the packed shape's original sizes, so the scattered tensor can be encoded directly under
  // shape; vals keeps its own, possibly different, number of dimensions.
  DoubleTensor scattered(shape.getOriginalSizes(false));
  const double* in = vals.data();
  double* out = scattered.data();
  forEachMapped(vals.getShape(), scattered.getShape(), mapping, [&](size_t src, size_t dst) { out[dst] = in[src]; });
  return encodeConditionalEncrypt(encrypt, shape, scattered, chainIndex, lazyFile);
}

// Packed filters put window rows and columns first, so input dimension c sits at c + 2. With
// channelDims {2} and filtersDim 3, the plain dimensions rows, columns, channels and filters map
// to {0}, {1}, {4} and {5}.
vector<vector<int>> TTConvFilters::getFiltersMapping() const
{
  vector<int> channels;
  for (int c : config.channelDims)
    channels.push_back(c + 2);
  vector<vector<int>> mapping = {{0}, {1}, channels, {}};
  // A negative filtersDim means there is no filters dimension, and the last list then stays empty.
  if (config.filtersDim >= 0)
    mapping[3] = {config.filtersDim + 2};
  return mapping;
}

vector<vector<int>> TTConvFilters::getBiasesMapping(TTShape& shape) const
{
  shape = *config.biasShape;
  // Splitting for internal strides renumbers dimensions, so the configuration's dimension numbers
  // are translated through dimMap before they enter the mapping.
  map<int, int> dimMap = config.splitShapeDueToInternalStrides(shape);
  vector<vector<int>> mapping(1);
  // Summing over channels leaves one bias per filter, laid along the filters dimension; otherwise
  // the biases run along the channel dimensions.
  if (config.sumOverChannels) {
    if (config.filtersDim >= 0)
      mapping[0].push_back(dimMap.at(config.filtersDim));
  } else {
    for (int c : config.channelDims)
      mapping[0].push_back(dimMap.at(c));
  }
  return mapping;
}

DoubleTensor TTConvFilters::decodeFilters(const vector<int>& plainShape) const
{
  always_assert(filters != nullptr);
  return gatherMapped(*filters, plainShape, getFiltersMapping());
}

DoubleTensor TTConvFilters::decodeBiases(int numBiases) const
{
  always_assert(biases != nullptr);
  TTShape shape;
  return gatherMapped(*biases, {numBiases}, getBiasesMapping(shape));
}

// An empty vector counts as all zeroes.
bool TTConvFilters::allZeroes(const vector<int>& v)
{
  for (int x : v)
    if (x != 0)
      return false;
  return true;
}

shared_ptr<const Tile> TTConvFilters::getOnTheFlyTile(bool& isZero, bool& owned, int filterTileIndex,
                                                      const vector<int>& mask, bool useMask, bool masked) const
{
  // Only unmasked tiles are cached: a masked one depends on the offsets and the output tile too,
  // so the filter index alone could not identify it.
  bool cacheable = !useMask && filterTileIndex < maxCachedTiles;
  if (cacheable) {
    lock_guard<mutex> lock(cacheMutex);
    if (filterTileIndex < static_cast<int>(filterTileCache.size()) && filterTileCache[filterTileIndex])
      return filterTileCache[filterTileIndex];
  }
  // When masked is false the mask holds no zero, so the scan is skipped.
  if (useMask && masked && allZeroes(mask)) {
    isZero = true;
    return nullptr;
  }
  // Fetched outside the lock so that other threads are not held up. Two threads may both produce
  // the same tile; the later store replaces the earlier, and each caller's shared pointer keeps
  // its own tile alive.
  shared_ptr<Tile> tile = filters->getTileByFlatIndexLazy(filterTileIndex, useMask ? mask : vector<int>());
  if (cacheable) {
    lock_guard<mutex> lock(cacheMutex);
    // Checked again because the cache may have been cleared or resized since the first lock was
    // released.
    if (filterTileIndex < static_cast<int>(filterTileCache.size())) {
      filterTileCache[filterTileIndex] = tile;
      return tile;
    }
  }
  owned = true;
  return tile;
}

// A null result has two meanings, told apart by isZero: true means skip the contribution, false
// means there are neither filters nor masks and the rotated input is added without a product.
shared_ptr<const Tile> TTConvFilters::getMaskedFilterTile(bool& isZero, bool& owned, int chainIndex,
                                                          int filterTileIndex, const TTInterleavedTileMask& mask,
                                                          int rowOffset, int colOffset, bool useMask,
                                                          int outputTileIndex) const
{
  isZero = false;
  owned = false;
  const HeContext& he = config.getHeContext();
  bool debugEmpty = he.getTraits().getIsDebugEmpty();
  vector<int> m;

  if (!filters) {
    if (!useMask)
      return nullptr;
    auto p = make_shared<PTile>(he);
    if (debugEmpty) {
      Encoder(he).encode(*p, onesMask, chainIndex);
    } else {
      // The return value is ignored because even a mask of all ones is encoded here: with masks in
      // use, every contribution must go through one multiplication to stay addable to the others.
      mask.genMask(m, rowOffset, colOffset, outputTileIndex);
      if (allZeroes(m)) {
        isZero = true;
        return nullptr;
      }
      Encoder(he).encode(*p, m, chainIndex);
    }
    owned = true;
    return p;
  }

  if (config.encodeOnTheFly) {
    // Without useMask the short circuit leaves m empty and masked false.
    bool masked = useMask && mask.genMask(m, rowOffset, colOffset, outputTileIndex);
    return getOnTheFlyTile(isZero, owned, filterTileIndex, m, useMask, masked);
  }

  const Tile& t = filters->getTileByFlatIndex(filterTileIndex);
  // The pointer does not keep the tile alive, so it is valid only as long as this object's filters
  // are.
  if (!useMask)
    return borrowed(t);
  // The stored tile serves many contributions with different masks, so masking works on a copy.
  shared_ptr<Tile> clone = t.cloneShared();
  if (debugEmpty) {
    multiplyFilterWithMask(*clone, onesMask);
  } else if (mask.genMask(m, rowOffset, colOffset, outputTileIndex)) {
    if (allZeroes(m)) {
      isZero = true;
      return nullptr;
    }
    multiplyFilterWithMask(*clone, m);
  } else {
    // Masked and unmasked filter tiles must sit at the same chain index.
    clone->reduceChainIndex();
  }
  owned = true;
  return clone;
}

// Changes the tile in place, so callers pass a copy. A mask can be applied to encrypted and to
// plain filters alike.
void TTConvFilters::multiplyFilterWithMask(Tile& filterTile, const vector<int>& mask) const
{
  const HeContext& he = config.getHeContext();
  if (auto* c = dynamic_cast<CTile*>(&filterTile)) {
    PTile p(he);
    Encoder(he).encode(p, mask, c->getChainIndex());
    c->multiplyPlain(p);
    return;
  }
  auto* p = dynamic_cast<PTile*>(&filterTile);
  if (p == nullptr)
    throw runtime_error("Filter must be PTile ot CTile");
  // Only the chain index is tracked in this mode, so it drops as a real masking would make it.
  if (he.getTraits().getIsDebugEmpty()) {
    p->reduceChainIndex();
    return;
  }
  Encoder enc(he);
  vector<complex<double>> vals = enc.decodeComplex(*p);
  if (vals.size() != mask.size())
    throw runtime_error("InterleavedConvolution: sizes of mask (" + to_string(mask.size()) + ") and filter tile (" +
                        to_string(vals.size()) + ") are different");
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] *= static_cast<double>(mask[i]);
  // Re-encoding one index lower mirrors the level that a mask product costs: a filter tile at 9
  // comes back at 8, the input's index that checkAndValidateChainIndexes expects.
  enc.encode(*p, vals, p->getChainIndex() - 1);
}

// With neither masks nor filters, contributions are just rotated and added, so the convolution
// needs no rescale afterwards.
bool TTConvFilters::requiresMultiplication(const TTShape& inputShape) const
{
  return config.needMasks(inputShape) || filters != nullptr;
}

TensorIterator TTConvFilters::getFiltersExternalIterator(const vector<int>& inputTileCoords) const
{
  // Without filters the iterator still walks every window position, as in pooling by sums.
  if (!filters)
    return TensorIterator({config.rows().filterSize, config.cols().filterSize}, false);
  const TTShape& fs = *config.filterShape;
  TensorIterator it(fs.getExternalSizes(), true);
  // An input tile meets only filter tiles at its own coordinate in the dimensions they share: for
  // input coordinate 3 in dimension 2, filter dimension 4 is held at 3. The filters dimension
  // stays free so that every filter is visited, and a dimension of one tile needs no clamp.
  for (int i = 0; i < config.inputShape.getNumDims(); ++i)
    if (i != config.filtersDim && fs.getDim(i + 2).getExternalSize() > 1)
      it.clamp(i + 2, inputTileCoords.at(i));
  return it;
}

int TTConvFilters::getChainIndex() const
{
  if (!filters)
    throw runtime_error("No filters");
  return filters->getChainIndex();
}

void TTConvFilters::initCache() const
{
  if (maxCachedTiles == 0 || !config.encodeOnTheFly)
    return;
  lock_guard<mutex> lock(cacheMutex);
  // Null entries mark tiles not yet encoded. Until this sizing, getOnTheFlyTile finds no room and
  // returns owned tiles.
  filterTileCache.assign(maxCachedTiles, nullptr);
}

void TTConvFilters::clearCache() const
{
  if (maxCachedTiles == 0 || !config.encodeOnTheFly)
    return;
  lock_guard<mutex> lock(cacheMutex);
  filterTileCache.clear();
}

void TTConvFilters::wakeup()
{
  if (filters && !config.encodeOnTheFly)
    filters->wakeup();
  if (biases)
    biases->wakeup();
}

void TTConvFilters::sleep()
{
  if (filters && !config.encodeOnTheFly)
    filters->sleep(false);
  if (biases)
    biases->sleep(false);
}

int32_t TTConvFilters::getContextId() const { return config.getHeContext().getContextId(); }

void TTConvFilters::saveImpl(ostream& out) const
{
  config.save(out);
  // Each tensor is preceded by a presence flag, filters first; loadImpl reads in this same order.
  for (const shared_ptr<TileTensor>& t : {filters, biases}) {
    BinIoUtils::writeBool(out, t != nullptr);
    if (t)
      t->save(out);
  }
}

void TTConvFilters::loadImpl(istream& in)
{
  // Everything is read before anything is set: a refused load leaves these filters as they were.
  TTConvConfig loadedConfig(config);
  loadedConfig.load(in);
  // Refers to the local configuration's context, which outlives the assignment to config below.
  const HeContext& he = loadedConfig.getHeContext();
  shared_ptr<TileTensor> loadedFilters, loadedBiases;
  if (BinIoUtils::readBool(in))
    loadedFilters = loadSaveableAs<TileTensor>(he, in, "TileTensor");
  if (BinIoUtils::readBool(in))
    loadedBiases = loadSaveableAs<TileTensor>(he, in, "TileTensor");
  requireContentReadWhole(in);
  // Tiles cached from the old filters would stand in for the loaded ones.
  clearCache();
  config = loadedConfig;
  filters = loadedFilters;
  biases = loadedBiases;
  // The mask is not part of the saved data, so it is rebuilt for the loaded context's slot count.
  if (filters)
    onesMask.assign(he.slotCount(), 1);
}

void TTConvFilters::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "", title);
  if (filters)
    filters->debugPrint("Filters", verbosity, out);
  else
    out << "No filters" << endl;
  if (biases)
    biases->debugPrint("Biases", verbosity, out);
  else
    out << "No Biases" << endl;
}

} // namespace ulvarix
