/*
 * Holds the settings of a 2D convolution and derives from them the filter, bias and output shapes.
 * The setters only record values; finalize must follow them, as it computes the image axis sizes
 * and builds the filter and bias shapes that the later queries read. An actual input is then
 * checked against the configured shape, and its output dimensions follow from the stored sizes,
 * the padding and the need for masks. Saving and loading carry both the settings and the derived
 * shapes in one fixed field order.
 */
#include "math/TTConvConfig.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// Upper bounds handed to the readers in loadFields for the channel list and for the two lazy file
// names.
const int32_t MAX_CHANNEL_DIMS = 100000;
const int64_t MAX_LAZY_FILE_LENGTH = 10240;

void writeOptionalShape(ostream& out, const optional<TTShape>& shape)
{
  BinIoUtils::writeBool(out, shape.has_value());
  if (shape)
    shape->save(out);
}

// The old value is dropped first, so a shape from an earlier state cannot survive when the stream
// says there is none.
void readOptionalShape(istream& in, optional<TTShape>& shape)
{
  shape.reset();
  if (BinIoUtils::readBool(in)) {
    shape.emplace();
    shape->load(in);
  }
}

} // namespace

streamoff ImageDimInfo::save(ostream& out) const
{
  streampos start = out.tellp();
  for (int v : {dim, stride, internalStride, rotateOffset, filterSize, outputSizeAfterInternalStride, outputSize})
    BinIoUtils::writeInt32(out, v);
  return out.tellp() - start;
}

streamoff ImageDimInfo::load(istream& in)
{
  streampos start = in.tellg();
  // The fields are read in the order in which save writes them; a change to one list needs the
  // same change in the other.
  for (int* v : {&dim, &stride, &internalStride, &rotateOffset, &filterSize, &outputSizeAfterInternalStride,
                 &outputSize})
    *v = BinIoUtils::readInt32(in);
  return in.tellg() - start;
}

TTConvConfig::TTConvConfig(const HeContext& he) : he(&he) {}

// Summing over channels starts on when there are filters and off otherwise; setSumOverChannels can
// override this afterwards. The dimension roles are still unset here, and finalize throws if the
// image dims stay that way.
TTConvConfig::TTConvConfig(const HeContext& he, const TTShape& inputShape, int filterRows, int filterCols,
                           int numFilters, bool hasBias)
    : he(&he), inputShape(inputShape), numFilters(numFilters), sumOverChannels(numFilters > 0), hasBias(hasBias)
{
  rows().filterSize = filterRows;
  cols().filterSize = filterCols;
}

TTConvConfig& TTConvConfig::setStrides(int r, int c)
{
  // Strides later serve as divisors and as the right side of modulo, so zero must not get in.
  if (r <= 0 || c <= 0)
    throw invalid_argument("Invalid strides " + to_string(r) + "," + to_string(c));
  rows().stride = r;
  cols().stride = c;
  return *this;
}

TTConvConfig& TTConvConfig::setInternalStrides(int r, int c)
{
  if (r <= 0 || c <= 0)
    throw invalid_argument("Invalid strides " + to_string(r) + "," + to_string(c));
  rows().internalStride = r;
  cols().internalStride = c;
  return *this;
}

TTConvConfig& TTConvConfig::setChainIndices(int filtersCi, int biasesCi)
{
  filtersChainIndex = filtersCi;
  biasesChainIndex = biasesCi;
  return *this;
}

TTConvConfig& TTConvConfig::setSumOverChannels(bool val)
{
  sumOverChannels = val;
  return *this;
}

TTConvConfig& TTConvConfig::setPadding(const Padding2d& p)
{
  padding = p;
  return *this;
}

TTConvConfig& TTConvConfig::setAllInterleaved(bool val)
{
  allInterleaved = val;
  return *this;
}

TTConvConfig& TTConvConfig::setEncrypted(bool val)
{
  encrypted = val;
  return *this;
}

TTConvConfig& TTConvConfig::setEncodeOnTheFly(bool val)
{
  encodeOnTheFly = val;
  return *this;
}

TTConvConfig& TTConvConfig::setLazyMode(LazyMode mode, const string& filtersFile, const string& biasesFile)
{
  lazyMode = mode;
  filtersLazyFile = filtersFile;
  biasesLazyFile = biasesFile;
  return *this;
}

TTConvConfig& TTConvConfig::setDims(int rowsDim, int colsDim, int filtersDimIn, const vector<int>& channels)
{
  rows().dim = rowsDim;
  cols().dim = colsDim;
  filtersDim = filtersDimIn;
  channelDims = channels;
  return *this;
}

TTConvConfig& TTConvConfig::setDefaultDims(bool channelsFirst)
{
  if (channelsFirst)
    return setDims(1, 2, 3, {0});
  return setDims(1, 2, 0, {3});
}

bool TTConvConfig::isChannelDim(int d) const
{
  return find(channelDims.begin(), channelDims.end(), d) != channelDims.end();
}

bool TTConvConfig::isImageDim(int d) const { return d == rows().dim || d == cols().dim; }

// A batch dim is whatever has no other role, so the answer depends on setDims or setDefaultDims
// having run.
bool TTConvConfig::isBatchDim(int d) const { return !isImageDim(d) && d != filtersDim && !isChannelDim(d); }

// A dimension whose external size covers its original size accepts any stride. Otherwise the
// stride must divide the external size: original size 10 with external size 4 accepts stride 2 but
// not 3.
bool TTConvConfig::dimMatchesStride(const TTDim& dim, int stride)
{
  if (dim.getExternalSize() >= dim.getOriginalSize())
    return true;
  return dim.getExternalSize() % stride == 0;
}

void TTConvConfig::computeImageDimInfo(ImageDimInfo& info, int padBefore, int padAfter)
{
  if (info.dim < 0)
    throw invalid_argument("Input image dimensions not set");
  int size = inputShape.getDim(info.dim).getOriginalSize();
  info.rotateOffset = inputShape.getRotateOffsetOfDim(info.dim);
  // Negative padding is rejected with its own message once the filter shape is built.
  if (padBefore < 0 || padAfter < 0)
    return;
  // Two sizes are kept: one steps by the product of both strides, the other by the plain stride
  // alone. With stride 2 and internal stride 2 the steps are 4 and 2.
  info.outputSizeAfterInternalStride = MathUtils::getConvolutionOutputSize(
      size, info.filterSize, info.stride * info.internalStride, padBefore, padAfter);
  info.outputSize = MathUtils::getConvolutionOutputSize(size, info.filterSize, info.stride, padBefore, padAfter);
}

// The order matters. Image sizes come first, role conflicts are refused before the filter shape
// assigns one role per dimension, and the bias shape needs the filter shape to exist. Both shapes
// are reset before being rebuilt, so calling this again after changing a setting leaves no stale
// shape behind.
void TTConvConfig::finalize()
{
  computeImageDimInfo(rows(), padding.up, padding.down);
  computeImageDimInfo(cols(), padding.left, padding.right);

  // A negative filtersDim passes, as it stands for having no filters dimension.
  if (filtersDim >= inputShape.getNumDims())
    inputShape.reportError("Filters dimension " + to_string(filtersDim) + " is out of range for this shape", -1);

  if (sumOverChannels && channelDims.empty())
    throw invalid_argument("sumOverChannels is true, but no channel dimensions specified");
  for (int c : channelDims) {
    const TTDim& dim = inputShape.getDim(c);
    if (dim.isIncomplete())
      inputShape.reportError("Channel dimensions provided to TTConvig can't be incomplete", c);
    if (dim.getNumDuplicated() > 1)
      inputShape.reportError("Channel dimensions can't be duplicated", c);
  }

  // The tile size must be a multiple of the internal stride because splitImageDim later divides
  // one by the other. A tile size of 8 accepts 2 but not 3, and an axis with internal stride 1
  // passes trivially.
  if (rows().internalStride != 1 || cols().internalStride != 1) {
    for (const ImageDimInfo& info : imageDims) {
      if (inputShape.getDim(info.dim).getTileSize() % info.internalStride != 0)
        inputShape.reportError("Internal stride " + to_string(info.internalStride) +
                                   " must divide tile size, or be larger than the tile size",
                               info.dim);
    }
  }

  validateNoRepeatingDims();
  filterShape.reset();
  if (numFilters > 0)
    buildFilterShape();
  validatePaddingAndSizes();
  biasShape.reset();
  if (hasBias)
    buildBiasShape();
  if (encodeOnTheFly && lazyMode == NONE)
    throw invalid_argument("Cannot encode-on-the fly when lazy-mode is off");
}

void TTConvConfig::validateNoRepeatingDims() const
{
  // Sorting a copy puts equal indices next to each other. An unset filtersDim is left out, while
  // the image dims have been checked as set by computeImageDimInfo.
  vector<int> all = channelDims;
  if (filtersDim >= 0)
    all.push_back(filtersDim);
  all.push_back(rows().dim);
  all.push_back(cols().dim);
  sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); ++i)
    if (all[i] == all[i - 1])
      throw invalid_argument("In the configured dimensions this dimension appears more than once: " +
                             to_string(all[i]));
}

// The filter gets two leading dims for the position inside the window, followed by one dim per
// input dim, so input dim d sits at d + 2. Roles other than filters and channels become size 1
// duplicated over the tile, giving the slots along them the same weight. With channels 0, rows 1,
// columns 2 and filters 3, the order is window row, window column, channels, rows, columns,
// filters.
void TTConvConfig::buildFilterShape()
{
  TTShape shape;
  shape.addDim(TTDim(rows().filterSize, 1));
  shape.addDim(TTDim(cols().filterSize, 1));
  for (int i = 0; i < inputShape.getNumDims(); ++i) {
    const TTDim& in = inputShape.getDim(i);
    int t = in.getTileSize();
    if (i == filtersDim)
      shape.addDim(TTDim(numFilters, t));
    else if (isChannelDim(i))
      shape.addDim(in);
    else
      shape.addDim(TTDim(1, t, t));
  }
  // The image dims are interleaved here to agree with the input, for which validateImageDim
  // demands the same.
  shape.getDim(rows().dim + 2).setInterleaved(true);
  shape.getDim(cols().dim + 2).setInterleaved(true);
  if (allInterleaved)
    shape.setAllInterleaved();
  shape.clearUnknowns();
  filterShape = shape;
}

// With summing there is one bias per filter; without it there is one per channel. The remaining
// dims are duplicated, so the same bias reaches the whole image. No window dims are added, hence
// the indices here are those of the input, without the shift of 2.
void TTConvConfig::buildBiasShape()
{
  if (!filterShape)
    throw invalid_argument("Can't supply bias without filters");
  TTShape shape;
  for (int i = 0; i < inputShape.getNumDims(); ++i) {
    const TTDim& in = inputShape.getDim(i);
    int t = in.getTileSize();
    if (sumOverChannels && i == filtersDim)
      shape.addDim(TTDim(numFilters, t));
    else if (!sumOverChannels && isChannelDim(i))
      shape.addDim(in);
    else
      shape.addDim(TTDim(1, t, t));
  }
  shape.getDim(rows().dim).setInterleaved(true);
  shape.getDim(cols().dim).setInterleaved(true);
  if (allInterleaved)
    shape.setAllInterleaved();
  shape.clearUnknowns();
  biasShape = shape;
}

void TTConvConfig::validatePaddingAndSizes() const
{
  if (padding.left < 0 || padding.right < 0 || padding.up < 0 || padding.down < 0)
    throw runtime_error("Illegal negative padding sizes");
  // Padding as large as the filter would let a window lie wholly in the padding. A filter of 3
  // rows allows at most 2 rows of padding on either side.
  if (padding.up >= rows().filterSize || padding.down >= rows().filterSize ||
      padding.left >= cols().filterSize || padding.right >= cols().filterSize)
    throw runtime_error("Padding is larger or equal the filter size. Padding=" + padding.toString() +
                        ", Filter: [" + to_string(rows().filterSize) + "," + to_string(cols().filterSize) + "]");
}

void TTConvConfig::validateImageDim(const TTShape& shape, const ImageDimInfo& info) const
{
  const TTDim& d = shape.getDim(info.dim);
  // The stride must divide the external size when the axis spans more positions than its external
  // size and yields more than one output. An output of size 1 needs no such match.
  if (info.outputSize > 1 && d.getExternalSize() < d.getOriginalSize() && d.getExternalSize() % info.stride != 0)
    shape.reportError("Interleaved convolution: stride " + to_string(info.stride) +
                          " must divide the external size of the dimension. " +
                          to_string(info.outputSizeAfterInternalStride),
                      info.dim);
  if (info.internalStride > 1) {
    // The division is an integer one: external size 4 with stride 4 gives 1 and passes, while
    // stride 2 gives 2 and is refused. A tile size of 1 is instead judged by the output, which
    // must have size 1.
    bool ok = d.getTileSize() != 1 ? d.getExternalSize() / info.stride == 1 : info.outputSize == 1;
    if (!ok)
      shape.reportError("The external size " + to_string(d.getExternalSize()) + " divided by the stride " +
                            to_string(info.stride) + " must be 1 because there are internal strides " +
                            to_string(info.internalStride),
                        info.dim);
  }
  if (!d.isInterleaved())
    shape.reportError("Row and col dimensions must be interleaved", info.dim);
}

void TTConvConfig::validateInputShape(const TTShape& shape) const
{
  int n = inputShape.getNumDims();
  if (shape.getNumDims() != n)
    shape.reportError("Expecting convolution input shape with " + to_string(n) + " dimensions", -1);
  // Tile sizes must match in all dims, because the filter and bias shapes were built from those of
  // the configured input.
  for (int i = 0; i < n; ++i)
    if (shape.getDim(i).getTileSize() != inputShape.getDim(i).getTileSize())
      shape.reportError("Tile sizes of input shape mismatches the input shape supplied to config: " +
                            inputShape.toString(VERBOSITY_REGULAR),
                        i);
  validateImageDim(shape, rows());
  validateImageDim(shape, cols());

  // Comparison runs on copies with the unknown marks cleared, so channel dims differing just in
  // those marks count as equal.
  TTShape given = shape;
  TTShape expected = inputShape;
  given.clearUnknowns();
  expected.clearUnknowns();
  for (int c : channelDims) {
    // With numFilters at 0 there is no multiplication by a filter to zero the unused channel slots
    // before the sum, so unknown contents would end up in the result.
    if (sumOverChannels && numFilters == 0 && shape.getDim(c).getAreUnusedSlotsUnknown())
      shape.reportError("Channel dimension must be cleared of unknowns if no filers, and summing over channels", c);
    if (given.getDim(c) != expected.getDim(c))
      shape.reportError("Channel dimensions must be equal to those supplied in configuration.", c);
  }

  // The input has no extent of its own along the filters dim. Several filters share that one image
  // through duplication, so that each filter's slots see the same pixels.
  if (filtersDim >= 0) {
    const TTDim& f = shape.getDim(filtersDim);
    if (f.getOriginalSize() != 1)
      shape.reportError("Filter dimension of input image must have original size of 1.", filtersDim);
    if (numFilters > 1 && !f.isFullyDuplicated())
      shape.reportError("Filter dimension must be fully duplicated to handle multiple filters", filtersDim);
  }
}

TTShape TTConvConfig::computeOutputDimensions(const TTShape& shape) const
{
  validateInputShape(shape);
  // Masks are decided from the input shape as given, before its copy is shrunk below.
  bool masks = needMasks(shape);
  TTShape out = shape;
  for (const ImageDimInfo& info : imageDims) {
    TTDim& d = out.getDim(info.dim);
    if (d.getOriginalSize() < info.outputSize)
      throw invalid_argument("Padding " + padding.toString() + " for convolution on dim " + to_string(info.dim) +
                             " is causing image size to increase from " + to_string(d.getOriginalSize()) + " to " +
                             to_string(info.outputSize) + ". Increasing size in convolution is currently not supported");
    // When the original and external sizes differ and more than one output remains, the external
    // size shrinks with the stride but not below what the output needs. Original 16, external 4,
    // stride 2 and output 8 give min(8, 4 / 2) = 2.
    int ext = info.outputSize;
    if (d.getOriginalSize() != d.getExternalSize() && info.outputSize != 1)
      ext = min(info.outputSize, d.getExternalSize() / info.stride);
    d.reduceOriginalSize(info.outputSize, ext);
    // Positions dropped by the convolution keep leftover values unless a mask clears them, so they
    // are marked unknown exactly when no masks are used.
    if (d.getNumUnusedSlots() > 0)
      d.setAreUnusedSlotsUnknown(!masks);
  }
  // The size-1 filters dim of the input is replaced by that of the filter, found two places
  // further on because of the window dims.
  if (filterShape && filtersDim >= 0)
    out.getDim(filtersDim) = filterShape->getDim(filtersDim + 2);
  for (int c : channelDims) {
    TTDim& d = out.getDim(c);
    // Summing leaves at most one tile's worth of channels. Without summing, the product with the
    // filter, whose unused slots are known, makes those of the result known too.
    if (sumOverChannels)
      d.reduceOriginalSize(inputShape.getDim(c).getMaxUsedSlotsInTile(), d.getExternalSize());
    else if (filterShape)
      d.setAreUnusedSlotsUnknown(false);
  }
  return out;
}

// Masks are avoided when there is no padding, or when the input's own unused slots can serve as
// padding, provided that both internal strides are 1.
bool TTConvConfig::needMasks(const TTShape& shape) const
{
  if (padding.allZero() || supportsPhysicalPadding(shape, padding, rows().dim, cols().dim))
    return rows().internalStride != 1 || cols().internalStride != 1;
  return true;
}

// Cuts one image dim into two neighbours whose tile sizes multiply to the old one. A dim of tile
// size 16 with s = 4 becomes a tile of 4 followed by a new dim of size 1 with tile size 4. For a
// fully duplicated dim the duplication count is divided as well, so it stays in step with the
// tile.
void TTConvConfig::splitImageDim(TTShape& shape, int index, int s, int outputSizeAfterInternalStride) const
{
  if (s > 1) {
    TTDim& dim = shape.getDim(index);
    if (dim.isFullyDuplicated()) {
      dim.setNumDuplicated(dim.getNumDuplicated() / s);
      dim.setTileSize(dim.getTileSize() / s);
    } else {
      always_assert(dim.getNumDuplicated() == 1);
      dim.reduceOriginalSize(outputSizeAfterInternalStride, dim.getExternalSize());
      dim.setTileSize(dim.getTileSize() / s);
      // After the split the remaining outputs must fit into one tile of the reduced size.
      always_assert(dim.getOriginalSize() <= dim.getTileSize());
    }
  }
  // The extra dim is inserted even for s = 1, where it has tile size 1. Both image axes thus gain
  // one dim whenever either has an internal stride, which the index map of the caller relies on.
  TTDim inserted(1, s);
  if (allInterleaved)
    inserted.setInterleaved(true);
  shape.insertDimAt(inserted, index + 1);
}

// An old index moves up by one for each image dim before it. With rows 1 and columns 2 in a
// four-dim shape, 0, 1, 2, 3 map to 0, 1, 3, 5. Without internal strides the map is the identity
// and the shape stays as it is.
map<int, int> TTConvConfig::splitShapeDueToInternalStrides(TTShape& shape) const
{
  map<int, int> res;
  bool split = rows().internalStride != 1 || cols().internalStride != 1;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    int shift = 0;
    if (split)
      for (int j = 0; j < i; ++j)
        shift += isImageDim(j) ? 1 : 0;
    res[i] = i + shift;
  }
  if (!split)
    return res;
  // Working on a copy leaves the caller's shape untouched if the second split throws after the
  // first has succeeded.
  TTShape copy = shape;
  splitImageDim(copy, rows().dim, rows().internalStride, rows().outputSizeAfterInternalStride);
  // Splitting the rows inserts a dim after them, which pushes the columns up by one if they come
  // later.
  int colsIndex = cols().dim + (rows().dim < cols().dim ? 1 : 0);
  splitImageDim(copy, colsIndex, cols().internalStride, cols().outputSizeAfterInternalStride);
  shape = copy;
  return res;
}

bool TTConvConfig::supportsPhysicalPadding(const TTShape& shape, const Padding2d& pad, int rowsDim, int colsDim,
                                           bool verbose, string& reason)
{
  if (pad.allZero())
    return true;
  // Padding relies on unused slots holding zeros, which unknown ones cannot promise.
  if (shape.containsUnknownUnusedSlots()) {
    if (verbose)
      reason = "Cannot rely on padding if input has unknowns. Input shape is " + shape.toString(VERBOSITY_REGULAR);
    return false;
  }
  struct Need
  {
    const char* name;
    int dim;
    int needed;
  };
  // An axis needs as many unused slots as the larger of its two sides, not their sum: up 1 and
  // down 2 need 2. Checking stops at the first axis that falls short, and reason is written just
  // when verbose is set.
  for (const Need& n : {Need{"X", rowsDim, max(pad.up, pad.down)}, Need{"Y", colsDim, max(pad.left, pad.right)}}) {
    int available = shape.getDim(n.dim).getNumUnusedSlots();
    if (available < n.needed) {
      if (verbose)
        reason = string("In dimension ") + n.name + " : " + "Filter requires padding of " + to_string(n.needed) +
                 " while input supports only padding of " + to_string(available) +
                 ". inputShape=" + shape.toString(VERBOSITY_REGULAR) + ", padding=" + pad.toString(VERBOSITY_REGULAR);
      return false;
    }
  }
  return true;
}

bool TTConvConfig::supportsPhysicalPadding(const TTShape& shape, const Padding2d& pad, int rowsDim, int colsDim)
{
  string reason;
  return supportsPhysicalPadding(shape, pad, rowsDim, colsDim, false, reason);
}

// The field order is the stream format and must stay in step with loadFields. The context is not
// written.
streamoff TTConvConfig::save(ostream& out) const
{
  streampos start = out.tellp();
  inputShape.save(out);
  writeOptionalShape(out, filterShape);
  writeOptionalShape(out, biasShape);
  rows().save(out);
  cols().save(out);
  BinIoUtils::writeInt32Vector(out, channelDims);
  BinIoUtils::writeInt32(out, filtersDim);
  BinIoUtils::writeInt32(out, numFilters);
  padding.save(out);
  BinIoUtils::writeBool(out, sumOverChannels);
  BinIoUtils::writeBool(out, hasBias);
  BinIoUtils::writeInt32(out, filtersChainIndex);
  BinIoUtils::writeInt32(out, biasesChainIndex);
  BinIoUtils::writeBool(out, allInterleaved);
  BinIoUtils::writeBool(out, encrypted);
  BinIoUtils::writeInt32(out, lazyMode);
  BinIoUtils::writeString(out, filtersLazyFile);
  BinIoUtils::writeString(out, biasesLazyFile);
  BinIoUtils::writeBool(out, encodeOnTheFly);
  return out.tellp() - start;
}

streamoff TTConvConfig::load(istream& in)
{
  // Read into a copy: a refused load leaves this config as it was.
  TTConvConfig res(*this);
  // The copy also supplies the context pointer, which the stream does not carry, so the loaded
  // config stays bound to the one it had.
  streamoff n = res.loadFields(in);
  *this = res;
  return n;
}

streamoff TTConvConfig::loadFields(istream& in)
{
  streampos start = in.tellg();
  inputShape.load(in);
  readOptionalShape(in, filterShape);
  readOptionalShape(in, biasShape);
  rows().load(in);
  cols().load(in);
  channelDims = BinIoUtils::readInt32Vector(in, MAX_CHANNEL_DIMS);
  filtersDim = BinIoUtils::readInt32(in);
  numFilters = BinIoUtils::readInt32(in);
  padding.load(in);
  sumOverChannels = BinIoUtils::readBool(in);
  hasBias = BinIoUtils::readBool(in);
  filtersChainIndex = BinIoUtils::readInt32(in);
  biasesChainIndex = BinIoUtils::readInt32(in);
  allInterleaved = BinIoUtils::readBool(in);
  encrypted = BinIoUtils::readBool(in);
  // The mode is read with its permitted range before the cast, so the enum is not formed straight
  // from an unchecked number.
  int32_t mode = BinIoUtils::readInt32Checked(in, NONE, LAZY_LOADING);
  lazyMode = static_cast<LazyMode>(mode);
  filtersLazyFile = BinIoUtils::readString(in, MAX_LAZY_FILE_LENGTH);
  biasesLazyFile = BinIoUtils::readString(in, MAX_LAZY_FILE_LENGTH);
  encodeOnTheFly = BinIoUtils::readBool(in);
  return in.tellg() - start;
}

} // namespace ulvarix
