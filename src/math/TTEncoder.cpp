/*
 * Turns dense tensors into tiles of encoded slots and back, and builds encryption, decryption and
 * test comparisons on top. Encoding checks and completes the shape, then either keeps the raw
 * values for later or fills and encodes the tiles one by one. A complex-packed dim is first
 * folded, so that two real elements share a slot, and from then on a preprocessed shape describes
 * the layout. Decoding walks the tiles with the same slot iterator and writes back to original
 * positions, with a wrap check requested for decrypted data. Encryption needs packed tiles, so the
 * combined encode-and-encrypt calls go through a temporary encoder without laziness.
 */
#include "math/TTEncoder.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/DecryptionCheck.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/mockup/CircuitEncoder.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/GenericPackingUtils.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTIterator.h"
#include "math/TTTileMapping.h"

using namespace std;

namespace ulvarix {

namespace {

// Fills the slots of one tile by walking its used positions and reading the element each one maps
// to. The used test matters for the starting position, which the loop visits before nextUsedInTile
// has moved the iterator.
template <typename T, typename Tensor>
void extractWithIterator(vector<T>& out, const Tensor& vals, const TTShape& shape, int tileIndex)
{
  // The vector gets one zero for each slot of the tile first, so the slots the walk skips are
  // encoded as zero.
  out.assign(shape.getNumSlotsInTile(), T());
  TTIterator it(shape);
  it.setTile(tileIndex);
  const T* data = vals.data();
  do
    if (it.isUsed())
      out[it.getInternalPos()] = data[it.getOriginalPos()];
  while (it.nextUsedInTile());
}

// Writes the used slots of every tile into a dense tensor of the shape's original sizes.
template <typename T, typename Tensor, typename Decode>
void decodeTiles(Tensor& res, const PTileTensor& src, const TTShape& shape, Decode decode)
{
  // If several used slots map to one element, the last one visited decides its value.
  T* data = res.data();
  TTIterator it(shape);
  int numTiles = shape.getNumUsedTiles();
  for (int t = 0; t < numTiles; ++t) {
    it.setTile(t);
    // The at() call below throws if the decoder returned fewer values than the slot position
    // needs, instead of reading past the end.
    vector<T> values = decode(src.getTileByFlatIndex(t));
    do
      if (it.isUsed())
        data[it.getOriginalPos()] = values.at(it.getInternalPos());
    while (it.nextUsedInTile());
  }
}

// As decodeTiles, from every tile's slots as complex values, checking every slot of each tile for a wrap first:
// a wrap can leave the used slots plausible (16 copies of one total) while the others show it.
template <typename T, typename Tensor, typename Take>
void decodeCheckedTiles(Tensor& res, const PTileTensor& src, const TTShape& shape, const Encoder& encoder,
                        Take take)
{
  T* data = res.data();
  TTIterator it(shape);
  int numTiles = shape.getNumUsedTiles();
  for (int t = 0; t < numTiles; ++t) {
    it.setTile(t);
    const PTile& tile = src.getTileByFlatIndex(t);
    // Decoded as complex even when the caller wants reals, so that the check also sees the
    // imaginary parts. The take function then reduces each value to the type being stored.
    const vector<complex<double>> values = encoder.decodeComplex(tile);
    DecryptionCheck(encoder.getHeContext(), tile).require(values);
    do
      if (it.isUsed())
        data[it.getOriginalPos()] = take(values.at(it.getInternalPos()));
    while (it.nextUsedInTile());
  }
}

} // namespace

TTEncoder::TTEncoder(const HeContext& he, LazyMode lazyMode)
    : he(he), encoder(make_shared<Encoder>(he)), lazyMode(lazyMode)
{
}

// Shares an existing Encoder instead of creating one. encodeEncrypt uses this to build a temporary
// TTEncoder around the same encoder with a different lazy mode.
TTEncoder::TTEncoder(const HeContext& he, shared_ptr<Encoder> encoder, LazyMode lazyMode)
    : he(he), encoder(std::move(encoder)), lazyMode(lazyMode)
{
}

// A null result is a normal answer, not a failure: extractTileValues then computes positions with
// the iterator. Contexts in debug-empty mode get null because their tiles are encoded without any
// values being extracted.
shared_ptr<const TTTileMapping> TTEncoder::mappingFor(const TTShape& shape) const
{
  if (!ulvarixInternalFlags().useTileMappings || he.getTraits().getIsDebugEmpty())
    return nullptr;
  return TTTileMappingRepository::get().getTileMapping(shape);
}

// When a mapping is given the shape is not read, so the mapping must have been made for that same
// shape. Otherwise the values would follow a different layout from the one the caller names.
void TTEncoder::extractTileValues(vector<double>& out, const DoubleTensor& vals, const TTShape& shape,
                                  int tileIndex, shared_ptr<const TTTileMapping> mapping)
{
  out.clear();
  if (mapping)
    mapping->fillTile(out, vals, tileIndex);
  else
    extractWithIterator(out, vals, shape, tileIndex);
}

// The values are already folded here, so shape must be the preprocessed one. Its original
// positions index straight into the complex data, and the caller's unfolded shape would point at
// the wrong elements.
void TTEncoder::extractTileValues(vector<complex<double>>& out, const ComplexTensor& vals,
                                  const TTShape& shape, int tileIndex,
                                  shared_ptr<const TTTileMapping> mapping)
{
  out.clear();
  if (mapping)
    mapping->fillTile(out, vals, tileIndex);
  else
    extractWithIterator(out, vals, shape, tileIndex);
}

// The argument checks and the completion of the shape work on local data, and res is first written
// after validateChainIndex returns. An exception before that point leaves res as it was; a later
// one can leave it partly filled.
void TTEncoder::encode(PTileTensor& res, const TTShape& givenShape, const DoubleTensor& vals,
                       int chainIndex) const
{
  TimerSection timer("TTEncoder::encode");
  he.validateInit();
  // Incomplete dims are completed in this copy, so the caller's shape stays incomplete and can be
  // used again for values of another size.
  TTShape shape(givenShape);
  if (shape.getNumDims() == 0)
    throw invalid_argument("Tile Tensor shape must be populated with at least one dimension");
  if (shape.getNumSlotsInTile() != he.slotCount())
    throw invalid_argument("Tile Tensor shape defines tiles with incompatible number of slots (" +
                           to_string(shape.getNumSlotsInTile()) + " slots, while " +
                           to_string(he.slotCount()) + " were expected)");
  if (shape.containsUnknownUnusedSlots())
    throw invalid_argument("Tile Tensor shape defines unknown unused slots");
  // This has to come before the loop over the dims, which reads one entry of the values' shape for
  // each dim of the tile tensor shape.
  if (vals.order() != shape.getNumDims())
    throw invalid_argument("Values are of mismatched shape: received " + to_string(vals.order()) +
                           " dimensions, expecting " + to_string(shape.getNumDims()) + " dimensions");
  vals.validateFinite("The tensor to encode");
  int numComplex = shape.getNumComplexPackedDims();
  // The index -1 passed to reportError stands for no particular dim; the size mismatch below
  // passes the real index.
  if (numComplex > 0) {
    if (!he.getTraits().getSupportsComplexNumbers())
      shape.reportError("Cannot perform complex packing: complex numbers not supported by HE context", -1);
    if (numComplex > 1)
      shape.reportError("Cannot encode with more than one complex packed dim", -1);
  }
  vector<int> valsShape = vals.getShape();
  // For values of shape [5, 3], a first dim of original size -1 becomes 5, one that already says 5
  // is kept, and one that says 4 is refused.
  for (int i = 0; i < shape.getNumDims(); ++i) {
    TTDim& dim = shape.getDim(i);
    if (dim.isIncomplete())
      dim.setOriginalSize(valsShape[i], false);
    else if (dim.getOriginalSize() != valsShape[i])
      shape.reportError("Attempting to encode a tensor with shape " + vals.getShapeAsString() +
                            " to a mismatching tile tensor shape. Dimension " + to_string(i) +
                            " has size " + to_string(valsShape[i]) +
                            ", mismatching tile tensor shape dimension.",
                        i);
  }
  // The index returned by the validation, not the one passed in, is what gets recorded and used
  // for the tiles.
  chainIndex = encoder->validateChainIndex(chainIndex);
  res.shape = shape;
  res.shape.validate();
  bool debugEmpty = he.getTraits().getIsDebugEmpty();
  if (lazyMode != NONE) {
    res.lazyChainIndex = chainIndex;
    res.lazyMode = lazyMode;
  }
  // Lazy encoding stores the values and the mapping and returns before any tile is encoded. With a
  // complex-packed dim the stored values are the folded ones, so the preprocessed shape is stored
  // too and the mapping is made for it, not for the original shape.
  if (lazyMode == LAZY_ENCODING) {
    res.clearRawData();
    if (numComplex == 0) {
      res.setRawData(vals);
      res.tileMapping = mappingFor(shape);
    } else {
      ComplexTensor packed;
      TTComplexPackUtils::complexPackingPreprocessing(shape, vals, res.preprocessedShape, packed);
      res.setRawDataComplex(packed);
      res.rawDataIsComplex = true;
      res.tileMapping = mappingFor(res.preprocessedShape);
    }
    // The tensor counts as not packed because it has no tiles. decode still accepts it, since it
    // looks at the lazy mode before it asks whether the tensor is packed.
    res.packed = false;
    res.clearTiles();
    return;
  }
  res.resizeTiles(shape.getExternalSizes());
  if (numComplex == 0) {
    // Fetched once, outside the loop, and shared by the tiles because they all have the same
    // shape.
    shared_ptr<const TTTileMapping> mapping = mappingFor(shape);
    vector<double> values;
    for (int t = 0; t < shape.getNumUsedTiles(); ++t) {
      // In debug-empty mode the vector stays empty and is passed on like that, which saves the
      // cost of extraction.
      values.clear();
      if (!debugEmpty)
        extractTileValues(values, vals, shape, t, mapping);
      encoder->encode(res.tiles[t], values, chainIndex);
    }
  } else {
    TTShape preprocessed;
    ComplexTensor packed;
    TTComplexPackUtils::complexPackingPreprocessing(shape, vals, preprocessed, packed);
    TTComplexPackUtils::encodeComplex(res, preprocessed, *encoder, packed, chainIndex,
                                      mappingFor(preprocessed), !debugEmpty);
  }
  res.packed = true;
  // Comes last, once the tiles are encoded and marked as packed.
  if (lazyMode == LAZY_LOADING)
    res.sleep(true);
}

// Encodes a tensor with a single element, of size 1 along each dim. The general encode then
// requires each dim of the shape to be incomplete or to have original size 1; a dim of original
// size 4 is refused as a mismatch.
void TTEncoder::encode(PTileTensor& res, const TTShape& shape, double val, int chainIndex) const
{
  vector<int> sizes(shape.getNumDims(), 1);
  DoubleTensor vals(sizes);
  vals.init(sizes, val);
  encode(res, shape, vals, chainIndex);
}

// Encodes a single tile on demand from a raw tensor. When a circuit is being recorded with the
// matching flag on, it records an extraction that refers to the tensor by its id; otherwise it
// extracts the values, applies the mask and encodes them now.
void TTEncoder::encodeOneTile(PTile& res, const TTShape& shape, const DoubleTensor& vals, int valsId,
                              int tileIndex, const vector<int>& mask, int chainIndex,
                              shared_ptr<const TTTileMapping> mapping) const
{
  TimerSection timer("TTEncoder::encodeOneTile(DoubleTensor)");
  if (he.getTraits().getIsCircuit() && ulvarixInternalFlags().circuitEncodeWithMTile) {
    // Recorded as the extraction of this tile from the registered raw tensor, computed at run time.
    always_assert(valsId != -1);
    // The cast is to a reference, so an encoder implementation of another type raises bad_cast.
    dynamic_cast<const CircuitEncoder&>(encoder->getImpl())
        .encodeWithMTile(res.getImpl(), valsId, vals, shape, tileIndex, chainIndex);
    return;
  }
  vector<double> values;
  if (!he.getTraits().getIsDebugEmpty()) {
    extractTileValues(values, vals, shape, tileIndex, mapping);
    // The loop stops at the shorter of the two lengths, so slots beyond the end of the mask keep
    // their values and an empty mask changes nothing. A mask {1, 0} turns {3, 5, 7} into {3, 0,
    // 7}.
    for (size_t k = 0; k < mask.size() && k < values.size(); ++k)
      values[k] *= mask[k];
  }
  encoder->encode(res, values, chainIndex);
}

// Works like the overload for real values, but expects a folded tensor with its preprocessed
// shape.
void TTEncoder::encodeOneTile(PTile& res, const TTShape& shape, const ComplexTensor& vals, int valsId,
                              int tileIndex, const vector<int>& mask, int chainIndex,
                              shared_ptr<const TTTileMapping> mapping) const
{
  TimerSection timer("TTEncoder::encodeOneTile(ComplexTensor)");
  if (he.getTraits().getIsCircuit() && ulvarixInternalFlags().circuitEncodeWithMTile) {
    // Recorded as the extraction of this tile from the registered raw tensor, computed at run time.
    always_assert(valsId != -1);
    dynamic_cast<const CircuitEncoder&>(encoder->getImpl())
        .encodeWithMTile(res.getImpl(), valsId, vals, shape, tileIndex, chainIndex);
    return;
  }
  vector<complex<double>> values;
  if (!he.getTraits().getIsDebugEmpty()) {
    extractTileValues(values, vals, shape, tileIndex, mapping);
    // Each mask entry scales a whole complex slot, so a zero clears both real elements that share
    // it.
    for (size_t k = 0; k < mask.size() && k < values.size(); ++k)
      values[k] *= static_cast<double>(mask[k]);
  }
  encoder->encode(res, values, chainIndex);
}

// The encrypted branch decrypts first and asks for the wrap check, while the plain branch decodes
// without it. A tensor whose class does not match its isEncrypted answer makes the reference cast
// throw.
DoubleTensor TTEncoder::decodeAnyDouble(const TileTensor& src) const
{
  return src.isEncrypted() ? decryptDecodeDouble(dynamic_cast<const CTileTensor&>(src))
                           : decodeDouble(dynamic_cast<const PTileTensor&>(src));
}

DoubleTensor TTEncoder::decodeDouble(const PTileTensor& src) const { return decode(src, false); }

// Decodes the whole tensor with the check on and drops the result; only an exception tells the
// caller something. It costs as much as a full decode.
void TTEncoder::requireNoWrap(const PTileTensor& decrypted) const { decode(decrypted, true); }

// Shared by the plain and the decrypted paths. It returns stored raw values if the tensor is
// lazily encoded, and otherwise decodes tile by tile, unfolding the result if a dim is complex
// packed.
DoubleTensor TTEncoder::decode(const PTileTensor& src, bool checkWrap) const
{
  TimerSection timer("TTEncoder::decodeDouble");
  const TTShape& shape = src.getShape();
  // Nothing has been encoded in this mode, so the values come back without encoding error and
  // checkWrap plays no part. Exactly one of the two raw tensors may be set, and rawDataIsComplex
  // says which.
  if (src.getLazyMode() == LAZY_ENCODING) {
    if (src.rawDataIsComplex) {
      always_assert(src.rawDataComplex);
      always_assert(!src.rawData);
      int c = shape.getComplexPackedDim();
      return src.rawDataComplex->unpack(c, TTComplexPackUtils::getComplexBlockSize(shape, c),
                                        shape.getDim(c).getOriginalSize());
    }
    always_assert(!src.rawDataComplex);
    always_assert(src.rawData);
    return *src.rawData;
  }
  // Has to come before the wrap setup below, which reads tile 0.
  if (!src.isPacked())
    throw runtime_error("Tile Tensor has not been encoded yet");
  int c = shape.getComplexPackedDim();
  // Every slot is checked, as a tile's decryption checks it: the caller's part bounds the unused ones too.
  checkWrap = checkWrap && DecryptionCheck(he, src.getTileByFlatIndex(0)).isActive();
  // A negative index means no dim is complex packed, so the tiles already follow the tensor's own
  // shape.
  if (c < 0) {
    DoubleTensor res(shape.getOriginalSizes(false));
    if (checkWrap)
      decodeCheckedTiles<double>(res, src, shape, *encoder, [](const complex<double>& v) { return v.real(); });
    else
      decodeTiles<double>(res, src, shape, [this](const PTile& p) { return encoder->decodeDouble(p); });
    return res;
  }
  // The tiles were filled in the folded layout, so they are read back through the same kind of
  // preprocessed shape. Unpacking then splits the slots into real elements, with the original size
  // of the dim giving the length to restore.
  TTShape preprocessed = TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  ComplexTensor packed(preprocessed.getOriginalSizes(false));
  if (checkWrap)
    decodeCheckedTiles<complex<double>>(packed, src, preprocessed, *encoder, [](const complex<double>& v) { return v; });
  else
    decodeTiles<complex<double>>(packed, src, preprocessed,
                                 [this](const PTile& p) { return encoder->decodeComplex(p); });
  return packed.unpack(c, TTComplexPackUtils::getComplexBlockSize(shape, c),
                       shape.getDim(c).getOriginalSize());
}

void TTEncoder::encrypt(CTileTensor& res, const PTileTensor& src) const
{
  TimerSection timer("TTEncoder::encrypt");
  src.validatePacked();
  // This tests the mode of this encoder, not that of src. Lazy encoding means keeping raw values
  // in place of tiles, which has no counterpart for a ciphertext.
  always_assert(lazyMode == NONE || lazyMode == LAZY_LOADING);
  res.resizeTiles(src.tileExtents);
  for (size_t k = 0; k < src.tiles.size(); ++k)
    encoder->encrypt(res.tiles[k], src.tiles[k]);
  res.shape = src.shape;
  res.packed = true;
  if (lazyMode == LAZY_LOADING) {
    // The chain index is taken from the source tiles and recorded before the result is put to
    // sleep.
    res.lazyChainIndex = src.getChainIndex();
    res.lazyMode = LAZY_LOADING;
    res.sleep(true);
  }
}

void TTEncoder::decrypt(PTileTensor& res, const CTileTensor& src) const
{
  TimerSection timer("TTEncoder::decrypt");
  src.validatePacked();
  res.resizeTiles(src.tileExtents);
  for (size_t k = 0; k < src.tiles.size(); ++k)
    encoder->decrypt(res.tiles[k], src.tiles[k]);
  // The copy comes first so that the change below touches only the result. encode refuses a shape
  // with unknown unused slots, so after such a change the shape can't be passed back to it as it
  // stands.
  res.shape = src.shape;
  // A decryption keeps the noise the ciphertext held in its slots said to be zero, far coarser than an encoding's
  // rounding: the slots come back unknown.
  if (he.getTraits().getValuesWrapPastRange())
    res.shape.setAllUnusedSlotsUnknown();
  res.packed = true;
}

// Checks values against the range the context declares without encoding them. It returns at once
// if values in this context do not wrap.
void TTEncoder::requireWithinDeclaredRange(const TTShape& shape, const DoubleTensor& vals, int chainIndex) const
{
  he.validateInit();
  if (!he.getTraits().getValuesWrapPastRange())
    return;
  const int c = shape.getComplexPackedDim();
  // A shape the encoding refuses is left to it, which names what is wrong.
  if (c < 0 || c >= vals.order() || vals.order() != shape.getNumDims() || !he.getTraits().getSupportsComplexNumbers()) {
    encoder->requireWithinDeclaredRange(vector<double>(vals.data(), vals.data() + vals.size()), chainIndex);
    return;
  }
  // Two elements share a slot, as its real and imaginary parts: its modulus bounds its coefficients.
  const ComplexTensor packed = ComplexTensor::createPacked(vals, c, TTComplexPackUtils::getComplexBlockSize(shape, c));
  try {
    // A slot holding 3 and 4 has modulus 5, so a limit between 4 and 5 refuses the pair even
    // though each element is below it. That is why the error is thrown again with the dim named:
    // the reported size may match neither element.
    encoder->requireWithinDeclaredRange(vector<complex<double>>(packed.data(), packed.data() + packed.size()),
                                        chainIndex);
  } catch (const invalid_argument& e) {
    throw invalid_argument("Along the complex-packed dim " + to_string(c) +
                           " two elements share each slot, as its real and imaginary parts. " + e.what());
  }
}

// Encoding uses a temporary encoder in mode NONE because encrypt needs real tiles. The laziness of
// this object is applied by encrypt to the ciphertext, so an object in lazy encoding mode fails
// the assertion there.
void TTEncoder::encodeEncrypt(CTileTensor& res, const TTShape& shape, const DoubleTensor& vals,
                              int chainIndex) const
{
  PTileTensor plain(he);
  TTEncoder(he, encoder, NONE).encode(plain, shape, vals, chainIndex);
  encrypt(res, plain);
}

void TTEncoder::encodeEncrypt(CTileTensor& res, const TTShape& shape, double val, int chainIndex) const
{
  PTileTensor plain(he);
  TTEncoder(he, encoder, NONE).encode(plain, shape, val, chainIndex);
  encrypt(res, plain);
}

// Derives the tile shape and the chain index from the packing configuration and the context, then
// encodes and encrypts. If values can wrap, all elements are checked before any work on tiles
// begins.
void TTEncoder::encodeEncryptGenericPacking(CTileTensor& res, const DoubleTensor& vals,
                                            const GenericPackingConfig& config) const
{
  TTShape shape = GenericPackingUtils::getShape(vals.getShape(), config, he.slotCount());
  // These are a model's inputs, packed where the server cannot see them: a model sized its levels for the declared
  // range, and one value past it spoiled the nearest centroids of the samples beside it (1e11 among samples in
  // [-0.5, 0.5] gave 6 of 16 wrong).
  if (he.getTraits().getValuesWrapPastRange()) {
    const int bits = he.getHeConfigRequirement().withDefaultPrecisions().integerPartPrecision;
    // Gives 2 to the power of bits, so 4 integer bits allow magnitudes strictly below 16. The
    // negated comparison in the loop refuses 16 itself and also NaN, which a plain >= test would
    // let through.
    const double bound = ldexp(1.0, bits);
    const double* v = vals.data();
    for (int k = 0; k < vals.size(); ++k)
      if (!(fabs(v[k]) < bound))
        throw invalid_argument("encodeEncryptGenericPacking: element " + to_string(k) + " holds " + shortNumber(v[k]) +
                               ", outside the range a model's inputs keep: the context holds values with |x| < 2^" +
                               to_string(bits) + ". Scale the inputs down, or use more integer bits");
  }
  encodeEncrypt(res, shape, vals, GenericPackingUtils::getChainIndex(he));
}

// The plaintext comes from a ciphertext, so the wrap check is requested here.
DoubleTensor TTEncoder::decryptDecodeDouble(const CTileTensor& src) const
{
  PTileTensor plain(he);
  decrypt(plain, src);
  return decode(plain, true);
}

// Decrypts and compares element by element, throwing at the first one beyond eps. On success it
// returns the largest absolute difference, even if the test itself was relative.
double TTEncoder::assertEquals(const CTileTensor& src, const string& title, const DoubleTensor& expected,
                               double eps, bool relative) const
{
  DoubleTensor actual = decryptDecodeDouble(src);
  if (actual.size() < expected.size())
    throw runtime_error("Size of expected values vector is bigger than size of cipher");
  if (src.getShape().getOriginalSizes(false) != expected.getShape())
    throw runtime_error("Mismatching original shapes: tile tensor=" +
                        src.getShape().toString(VERBOSITY_REGULAR) +
                        " expected: " + expected.getShapeAsString());
  double maxDiff = 0;
  const double* a = actual.data();
  const double* e = expected.data();
  for (int k = 0; k < expected.size(); ++k) {
    double diff = fabs(a[k] - e[k]);
    // The difference is measured against the actual value, not the expected one: actual 4 and
    // expected 5 give 0.25. With an actual value of zero the size of the expected value is used,
    // which avoids dividing by zero.
    double rel = a[k] != 0 ? fabs((a[k] - e[k]) / a[k]) : fabs(e[k]);
    bool fail = relative ? rel > eps : diff > eps;
    if (!fail) {
      maxDiff = max(maxDiff, diff);
      continue;
    }
    cout << (relative ? "Error in checking relative diff:" : "Error in checking diff:") << endl;
    cout << title << ", at slot " << k << ", expected value: ";
    PrintUtils::printComplex(cout, e[k]);
    cout << ", actual value: ";
    PrintUtils::printComplex(cout, a[k]);
    cout << ", diff: ";
    PrintUtils::printComplex(cout, diff);
    cout << ", relative-diff: ";
    PrintUtils::printDouble(cout, rel);
    cout << ", epsilon: ";
    PrintUtils::printDouble(cout, eps);
    cout << endl;
    throw runtime_error("Assert Equals Failed");
  }
  return maxDiff;
}

// Decrypts with the wrap check on and leaves the comparison, the threshold and the result to the
// dense tensor's own test.
double TTEncoder::testMse(const CTileTensor& src, const DoubleTensor& expected, const string& title,
                          double mse) const
{
  return decryptDecodeDouble(src).testMse(expected, title, mse);
}

} // namespace ulvarix
