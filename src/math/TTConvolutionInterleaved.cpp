/*
 * Convolves an encrypted image whose rows and columns are spread over tiles, so that moving the
 * filter window becomes a choice of output tile plus a rotation. For each input tile and filter
 * position, getConvolution finds that pair, obtains a filter tile or mask from TTConvFilters, and
 * adds the raw product to the output tile under that tile's mutex. Rescaling, channel summing, the
 * split for internal strides and the biases follow, in that order. Chain indices are checked
 * first, because that step may replace the input with a bootstrapped copy.
 */
#include "math/TTConvolutionInterleaved.h"

#include <cmath>
#include <ostream>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileRotationCache.h"
#include "math/TTConvFilters.h"
#include "math/TensorIterator.h"
#include "math/TileTensor.h"

using namespace std;

namespace ulvarix {

namespace {

// Original coordinate along dim d of in-tile position q in a tile at external coordinate e.
int originalCoord(const TTDim& dim, int e, int q)
{
  // With external size 4 and tile size 8, position 2 of tile 1 is coordinate 2*4+1=9 when
  // interleaved and 1*8+2=10 when not.
  return dim.isInterleaved() ? q * dim.getExternalSize() + e : e * dim.getTileSize() + q;
}

} // namespace

// A coordinate is the sum of a part set by the tile and a part set by the slot. Storing the two
// lists separately lets genMask get any slot's coordinate with one addition. It must run before
// genMask, which reads both lists.
void TTInterleavedTileMask::init(const TTShape& outputShape)
{
  shape = outputShape;
  int rowsDim = config.rows().dim;
  int colsDim = config.cols().dim;
  const TTDim& rows = shape.getDim(rowsDim);
  const TTDim& cols = shape.getDim(colsDim);

  firstTileSlots.clear();
  TensorIterator inTile(shape.getTileSizes(), false);
  do
    firstTileSlots.emplace_back(originalCoord(rows, 0, inTile.getIndices()[rowsDim]),
                                originalCoord(cols, 0, inTile.getIndices()[colsDim]));
  while (inTile.next());

  tileOffsets.clear();
  // Visits tiles in flat index order, because genMask looks up its output tile number directly in
  // tileOffsets.
  TensorIterator tiles(shape.getExternalSizes(), true);
  do
    tileOffsets.emplace_back(originalCoord(rows, tiles.getIndices()[rowsDim], 0),
                             originalCoord(cols, tiles.getIndices()[colsDim], 0));
  while (tiles.next());
}

// Returns true when at least one slot is masked out; false means the mask is all ones and
// multiplying by it would change nothing. With no slots it returns false and leaves the mask
// empty.
bool TTInterleavedTileMask::genMask(vector<int>& mask, int rowOffset, int colOffset, int t) const
{
  mask.clear();
  int slots = config.getHeContext().slotCount();
  if (slots < 1)
    return false;
  const ImageDimInfo& ri = config.rows();
  const ImageDimInfo& ci = config.cols();
  int inRows = config.inputShape.getDim(ri.dim).getOriginalSize();
  int inCols = config.inputShape.getDim(ci.dim).getOriginalSize();
  int outRows = shape.getDim(ri.dim).getOriginalSize();
  int outCols = shape.getDim(ci.dim).getOriginalSize();
  // A slot is kept when its output position exists and the input pixel it reads lies inside the
  // image. With stride 1 and offset -1, output 0 would read pixel -1 and is dropped, while output
  // 1 reads pixel 0 and is kept. This is how padding contributes zero.
  auto inside = [](int pos, const ImageDimInfo& info, int outSize, int offset, int inSize) {
    if (pos % info.internalStride != 0 || pos >= outSize)
      return false;
    int in = offset + pos * info.stride;
    return in >= 0 && in < inSize;
  };
  const pair<int, int>& start = tileOffsets.at(t);
  mask.assign(slots, 0);
  bool someZero = false;
  for (int i = 0; i < slots; ++i) {
    int y = start.first + firstTileSlots[i].first;
    int x = start.second + firstTileSlots[i].second;
    bool keep = inside(y, ri, outRows, rowOffset, inRows) && inside(x, ci, outCols, colOffset, inCols);
    mask[i] = keep ? 1 : 0;
    someZero = someZero || !keep;
  }
  return someZero;
}

void TTInterleavedTileMask::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "InterleavedTileMask", title);
  out << "First tile: " << endl;
  for (const auto& p : firstTileSlots)
    out << "\t" << p.first << "," << p.second << endl;
  out << "Offsets: " << endl;
  for (const auto& p : tileOffsets)
    out << "\t" << p.first << "," << p.second << endl;
}

TTConvolutionInterleaved::TTConvolutionInterleaved(shared_ptr<const CTileTensor> in, const TTConvFilters& f)
    : he(in->getHeContext()), input(move(in)), filters(f), config(f.getConfig()),
      outputShape(config.computeOutputDimensions(input->getShape()))
{}

void TTConvolutionInterleaved::checkAndValidateChainIndexes()
{
  const TTShape& shape = input->getShape();
  {
    TimerSection timer("interconv:bootstrap");
    // Bootstrapping waits until the input has reached the lowest index that allows it, and is
    // skipped when no multiplication will follow.
    if (he.getAutomaticBootstrapping() && input->getChainIndex() == he.getMinChainIndexForBootstrapping() &&
        filters.requiresMultiplication(shape)) {
      // The input is shared with the caller, so a copy is bootstrapped and the caller's tensor
      // keeps its chain index.
      auto copy = make_shared<CTileTensor>(*input);
      copy->bootstrap();
      input = copy;
    }
  }
  // Without filters there is nothing to compare: masks are encoded at the input's own chain index.
  if (he.getTraits().getAutomaticallyManagesChainIndices() || !filters.getFilters())
    return;
  int f = filters.getChainIndex();
  int c = input->getChainIndex();
  if (!config.needMasks(shape)) {
    if (f != c)
      shape.reportError("Interleaved convolution: filter.chainIndex != input.chainIndex, where padding=" +
                            config.padding.toString() + " does not require masks",
                        -1);
    return;
  }
  // Masking costs the filter one level, so normally an input at 8 needs filters at 9. No index
  // exists above the top one, so equal indices are accepted there under the bootstrapping
  // conditions tested here.
  bool topException = he.getAutomaticBootstrapping() && f == c && c == he.getTopChainIndex() &&
                      c == he.getMinChainIndexForBootstrapping() + 1;
  if (f != c + 1 && !topException)
    shape.reportError("Interleaved convolution: padding " + config.padding.toString() +
                          " requires masks, but filter.chainIndex != input.chainIndex+1, where filter.chainIndex is " +
                          to_string(f) + " and input.chainIndex+1 is " + to_string(c + 1),
                      -1);
}

// Works on one image axis, k being 0 for rows and 1 for columns. With 4 interleaved tiles, stride
// 1 and padding 1, filter position 0 has offset -1: input tile 0 goes to output tile 1 unrotated,
// and input tile 3 goes to output tile 0 with rotation -1.
bool TTConvolutionInterleaved::findOutputIndexAndInputRotation(int k, ImageDimRunInfo& info,
                                                               const TensorIterator& filterPosition) const
{
  const ImageDimInfo& I = *info.info;
  int padBefore = k == 0 ? config.padding.up : config.padding.left;
  info.filterOffset = filterPosition.getIndices()[k] - padBefore;
  int shifted = info.inputIndex - info.filterOffset;
  int E = input->getShape().getDim(I.dim).getExternalSize();
  // With a single output position, only shifts by whole multiples of E reach it; otherwise a shift
  // that is no multiple of the stride falls between output positions.
  int divisor = I.outputSize == 1 ? E : I.stride;
  if (shifted % divisor != 0)
    return false;
  info.outputIndex = MathUtils::mod(shifted, E) / I.stride;
  if (info.outputIndex >= outputShape.getDim(I.dim).getExternalSize())
    return false;
  // Floor is needed because integer division truncates toward zero: for shifted=-1 and E=4 it
  // gives -1 and so rotation 1, where truncation would give 0.
  info.rotation = -static_cast<int>(floor(static_cast<double>(shifted) / E));
  return true;
}

void TTConvolutionInterleaved::addContributionToOutputTile(CTile& out, mutex& m, CTileRotationCache& rotations,
                                                           const Tile* filterTile, int rotation) const
{
  {
    lock_guard<mutex> lock(m);
    // The first contribution is built in place with the lock held, so that no other thread can
    // find the tile empty or half built.
    if (out.isEmpty()) {
      rotations.rotate(out, rotation);
      if (filterTile != nullptr)
        out.multiplyTileRaw(*filterTile);
      return;
    }
  }
  // Later contributions are rotated and multiplied outside the lock, which is then held just for
  // the addition.
  CTile t(he);
  rotations.rotate(t, rotation);
  if (filterTile != nullptr)
    t.multiplyTileRaw(*filterTile);
  lock_guard<mutex> lock(m);
  out.addRaw(t);
}

CTileTensor TTConvolutionInterleaved::getConvolution()
{
  TimerSection timer("TTConvolutionInterleaved::getConvolution");
  checkAndValidateChainIndexes();

  CTileTensor output(he, outputShape);
  const TTShape& inShape = input->getShape();
  bool needMasks = config.needMasks(inShape);
  int numOutTiles = outputShape.getNumUsedTiles();
  vector<mutex> mutexes(numOutTiles);
  shared_ptr<TileTensor> filterTensor = filters.getFilters();
  int rowsDim = config.rows().dim;
  int colsDim = config.cols().dim;
  {
    TimerSection loop("interconv:loop1-main");
    TTInterleavedTileMask mask(config);
    mask.init(outputShape);
    filters.initCache();
    TensorIterator inTiles(inShape.getExternalSizes(), true);
    int numInTiles = inShape.getNumUsedTiles();
    for (int t = 0; t < numInTiles; ++t) {
      inTiles.setPos(t);
      vector<int> p = inTiles.getIndices();
      TensorIterator outIt(outputShape.getExternalSizes(), true);
      // Dimensions that are neither image nor filters keep the input tile's coordinate; the others
      // are set anew for each filter position.
      for (int i = 0; i < outputShape.getNumDims(); ++i)
        if (outputShape.getDim(i).getExternalSize() != 1 && !config.isImageDim(i) && i != config.filtersDim)
          outIt.set(i, p[i]);
      // Made once per input tile, so all filter positions below share it.
      CTileRotationCache rotations(input->getTileByFlatIndex(t));
      ImageDimRunInfo rows, cols;
      rows.info = &config.rows();
      cols.info = &config.cols();
      rows.inputIndex = p[rowsDim];
      cols.inputIndex = p[colsDim];
      TensorIterator fIt = filters.getFiltersExternalIterator(p);
      do {
        // In a do-while, continue still evaluates fIt.next(), so a skipped position moves on to
        // the next one.
        if (!findOutputIndexAndInputRotation(0, rows, fIt) || !findOutputIndexAndInputRotation(1, cols, fIt))
          continue;
        outIt.set(rowsDim, rows.outputIndex);
        outIt.set(colsDim, cols.outputIndex);
        if (filterTensor && config.filtersDim >= 0)
          outIt.set(config.filtersDim, fIt.getIndices()[config.filtersDim + 2]);
        int o = outIt.getPos();
        bool isZero = false, owned = false;
        shared_ptr<const Tile> tile =
            filters.getMaskedFilterTile(isZero, owned, input->getChainIndex(), filterTensor ? fIt.getPos() : -1,
                                        mask, rows.filterOffset, cols.filterOffset, needMasks, o);
        if (isZero)
          continue;
        // The two axes combine into one rotation: with row and column offsets of 8 and 1, axis
        // rotations of -1 and 1 give -7.
        addContributionToOutputTile(output.getTileByFlatIndexImpl(o), mutexes[o], rotations, tile.get(),
                                    config.rows().rotateOffset * rows.rotation +
                                        config.cols().rotateOffset * cols.rotation);
      } while (fIt.next());
    }
    filters.clearCache();
  }
  {
    TimerSection relin("interconv:loop2-relin-rescale");
    output.internalSetPacked();
    // The sums are still raw products here; when nothing was multiplied there is nothing to
    // rescale.
    if (filters.requiresMultiplication(inShape))
      output.relinearizeAndRescale();
  }
  if (config.sumOverChannels) {
    TimerSection sum("interconv:sum-over-dim-channel");
    // Done before the split below, since channelDims number the dimensions of the unsplit shape.
    for (int c : config.channelDims)
      output.sumOverDim(c);
  }
  // The biases are packed for the split shape, so the output must take on that shape before they
  // are added.
  if (config.rows().internalStride != 1 || config.cols().internalStride != 1) {
    TTShape split = output.getShape();
    config.splitShapeDueToInternalStrides(split);
    output.internalChangeMetadata(split);
  }
  if (filters.getBiases()) {
    TimerSection bias("interconv:add-biases");
    filters.getBiases()->addTo(output);
  }
  return output;
}

} // namespace ulvarix
