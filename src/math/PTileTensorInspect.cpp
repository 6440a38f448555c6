// Read-only services of plaintext tile tensors: slicing by whole tiles, the integrity check
// against the shape, and printing.

#include <cmath>
#include <complex>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTEncoder.h"
#include "math/TTIterator.h"
#include "math/TensorIterator.h"

using namespace std;

namespace ulvarix {

namespace {

// Compares each decoded slot of the used tiles with the logical value the shape assigns to it and
// returns the largest difference. Duplicated slots map to the same original position, so they are
// checked against the same value. The expected array must be laid out as getOriginalPos indexes
// it. T is double for plain packing and complex<double> for complex packing.
template <typename T>
double checkSlots(const TTShape& shape, const T* expected, double eps, const function<vector<T>(int)>& decodeTile)
{
  double maxDiff = 0;
  TTIterator it(shape);
  for (int t = 0; t < shape.getNumUsedTiles(); ++t) {
    it.setTile(t);
    vector<T> actual = decodeTile(t);
    do {
      // Unknown unused slots may hold anything, so they are skipped. In a do-while loop, continue
      // jumps to the condition, so nextInTile still advances the iterator.
      if (!it.isUsed() && it.isUnknown())
        continue;
      // An unused slot that is not marked unknown must hold zero, which is what T() gives.
      T exp = it.isUsed() ? expected[it.getOriginalPos()] : T();
      T act = actual.at(it.getInternalPos());
      double diff = abs(act - exp);
      if (diff > eps) {
        cout << "Tile tensor integrity check failed." << endl;
        if (!it.isUsed())
          cout << "At an unused slot location" << endl;
        cout << "Tile tensor iterator at current position:" << endl;
        it.debugPrint(cout);
        cout.precision(8);
        cout << "Actual value: " << act << endl;
        cout << "Expected value: " << exp << endl;
        cout << "Diff: " << diff << endl;
        cout << "Epsilon: " << eps << endl;
        throw runtime_error("Tile tensor integrity check failed.");
      }
      maxDiff = max(maxDiff, diff);
    } while (it.nextInTile());
  }
  return maxDiff;
}

} // namespace

// Builds a tensor from the tiles that cover sliceDepth elements of dim, without decoding or
// encoding. For tile size 4 and original size 10, start 4 and depth 5 give first = 1 and count =
// (5 + 3) / 4 = 2, so tiles 1 and 2 along dim are taken. Element 9 comes along in the last tile
// although it lies outside the slice.
PTileTensor PTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  int n = shape.getNumDims();
  if (dim < 0)
    dim += n;
  if (dim < 0 || dim >= n)
    throw invalid_argument("Invalid dim");
  validatePacked();
  const TTDim& d = shape.getDim(dim);
  int o = d.getOriginalSize();
  int t = d.getTileSize();
  int e = d.getExternalSize();
  if (startIndex < 0 || startIndex >= o)
    throw invalid_argument("Invalid startIndex");
  if (startIndex + sliceDepth > o)
    throw invalid_argument("Invalid sliceDepth");
  if (sliceDepth < 1)
    throw invalid_argument("Original size must be a positive number (or -1 to mark an incomplete dimension)");
  // With tile size 1 each tile holds a single index of the dimension, so interleaving makes no
  // difference and the plain rules apply.
  bool interleavedTiles = d.isInterleaved() && t >= 2;
  if (t >= 2) {
    // Elements cannot be shifted inside a tile here, so the slice has to begin at slot 0 of a
    // tile.
    if (startIndex % t != 0)
      throw invalid_argument("StartIndex must be a multiple of dim tile size");
    // Neighbouring interleaved elements lie in different tiles, so a later start would not match a
    // run of whole tiles.
    if (d.isInterleaved() && startIndex != 0)
      throw invalid_argument("StartIndex must be a 0 for interleaved dim");
  }
  TTShape resShape(shape);
  TTDim& rd = resShape.getDim(dim);
  rd.setOriginalSize(sliceDepth, interleavedTiles);
  // The copied tiles keep the values of elements beyond the slice, so the slots that became unused
  // cannot be declared zero. In the interleaved case this happens even for a multiple of the tile
  // size, as soon as tiles hold several elements and the slice is shorter than the dimension.
  if (sliceDepth % t != 0 || (interleavedTiles && e < o && sliceDepth < o))
    rd.setUnusedSlotsUnknown();
  PTileTensor res(*he, resShape);
  int first = startIndex / t;
  // Interleaved elements go round the tiles in turn: with e = 3, a depth of 2 touches two tiles
  // and a depth of 5 touches all three. Otherwise the division rounds up to include a partly
  // filled last tile.
  int count = interleavedTiles ? min(e, sliceDepth) : (sliceDepth + t - 1) / t;
  TensorIterator it = getExternalIterator();
  int next = 0;
  do {
    int index = it.getIndices()[dim];
    // Filtering keeps the relative order of the tiles, so a running counter is enough to fill the
    // result in its own storage order.
    if (index >= first && index < first + count)
      res.tiles.at(next++) = tiles.at(it.getPos());
  } while (it.next());
  res.packed = true;
  return res;
}

// The expected values are decoded from this same tensor, so this tests that its slots agree with
// each other and with the shape, not that the content is what a caller intended.
double PTileTensor::assertIntegrity(double eps) const
{
  if (!packed)
    return 0;
  shape.validate();
  TTEncoder ttEnc(*he, NONE);
  // Added noise is turned off here and on the per-tile encoder below, so that it does not show up
  // as a difference between the two decodings.
  ttEnc.getEncoder().setDecryptAddedNoiseEnabled(false);
  DoubleTensor expected = ttEnc.decodeDouble(*this);
  Encoder enc(*he);
  enc.setDecryptAddedNoiseEnabled(false);
  int c = shape.getComplexPackedDim();
  // A negative value means no dimension is complex-packed, and slots can be compared as real
  // numbers.
  if (c < 0) {
    function<vector<double>(int)> decode = [&](int k) { return enc.decodeDouble(getTileByFlatIndex(k)); };
    return checkSlots<double>(shape, expected.data(), eps, decode);
  }
  ComplexTensor packedVals =
      ComplexTensor::createPacked(expected, c, TTComplexPackUtils::getComplexBlockSize(shape, c));
  // Complex slots follow the preprocessed shape rather than the tensor's own, so the iterator must
  // walk that one, with the expected values packed the same way.
  TTShape preprocessed = TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  function<vector<complex<double>>(int)> decode = [&](int k) {
    return enc.decodeComplex(getTileByFlatIndex(k));
  };
  return checkSlots<complex<double>>(preprocessed, packedVals.data(), eps, decode);
}

void PTileTensor::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "PTileTensor", title);
  // An unpacked tensor in LAZY_ENCODING is not reported as empty: its shape and chain index are
  // still printed below.
  if (!packed && lazyMode != LAZY_ENCODING) {
    out << " EMPTY packed=0";
    return;
  }
  out << " " << shape;
  if (lazyMode == LAZY_ENCODING)
    out << " LAZY_ENCODING lazyCI=" << lazyChainIndex;
  else if (lazyMode == LAZY_LOADING)
    out << " LAZY_LOADING lazyCI=" << lazyChainIndex;
  out << " packed=" << (packed ? 1 : 0);
  // Everything after this point decodes tiles, which an unpacked tensor cannot provide.
  if (verbosity < VERBOSITY_REGULAR || !packed)
    return;
  out << endl;
  debugPrintContent(out);
  if (verbosity < VERBOSITY_DETAILED)
    return;
  out << endl << "Tile Tensor Tiles:" << endl;
  Verbosity tileVerbosity = verbosity == VERBOSITY_EXTRA_DETAILED ? VERBOSITY_EXTRA_DETAILED : VERBOSITY_REGULAR;
  TensorIterator it = getExternalIterator();
  do {
    out << it.getIndices() << endl;
    getTileByFlatIndex(it.getPos()).debugPrint("Tile index " + to_string(it.getPos()), tileVerbosity, out);
  } while (it.next());
}

void PTileTensor::debugPrintContent(ostream& out) const
{
  out << endl << "Tile tensor logical content:" << endl;
  TTEncoder(*he, NONE).decodeDouble(*this).nicePrint(out, true);
  out << endl;
  if (!getPrintOptions().ttDemoTiles)
    return;
  // Tries the most compact view first; the tile-by-tile listing is used only if the tiles cannot
  // be laid out side by side.
  if (debugPrintTileArray(out))
    return;
  out << "Tiles:" << endl;
  Encoder enc(*he);
  TensorIterator it = getExternalIterator();
  do {
    out << endl << "Tile" << vectorToString<int>(it.getIndices()) << endl;
    if (printTilesAsBoxed())
      getTileAsBox(it.getPos()).debugPrint("", VERBOSITY_REGULAR, out);
    else
      printVector<double>(out, enc.decodeDouble(getTileByFlatIndex(it.getPos())));
  } while (it.next());
}

// Boxes need every tile dimension to be at most 80 and a tile shape that can be shown as a 2-D
// array; an empty dimension list means it cannot.
bool PTileTensor::printTilesAsBoxed() const
{
  vector<int> tileSizes = shape.getTileSizes();
  for (int t : tileSizes)
    if (t > 80)
      return false;
  return !DoubleTensor::getDimsFor2dArrayPrint(tileSizes).empty();
}

TextBox PTileTensor::getTileAsBox(int flatIndex) const
{
  vector<double> vals = Encoder(*he).decodeDouble(getTileByFlatIndex(flatIndex));
  DoubleTensor t(shape.getTileSizes());
  t.init(vals, false);
  ostringstream text;
  t.nicePrint(text, false);
  TextBox box(text.str());
  box.addBorder();
  return box;
}

// Prints the tiles as a grid of labelled boxes, one row of boxes at a time.
bool PTileTensor::debugPrintTileArray(ostream& out) const
{
  if (!printTilesAsBoxed())
    return false;
  vector<int> ext = shape.getExternalSizes();
  vector<int> extDims = DoubleTensor::getDimsFor2dArrayPrint(ext);
  if (extDims.empty())
    return false;
  vector<int> tileDims = DoubleTensor::getDimsFor2dArrayPrint(shape.getTileSizes());
  int d1 = tileDims.back();
  int lastDim = extDims.back();
  always_assert(lastDim >= 0);
  int d2 = lastDim;
  // A rough width limit: 4 tiles of width 8 give (4 + 2) * 8 = 48 and are printed, while 16 tiles
  // of width 16 give 18 * 16 = 288 and are refused.
  if ((ext[d2] + 2) * shape.getTileSizes()[d1] > 150)
    return false;
  out << "Tile array:" << endl;
  TensorIterator rowMajor(ext, false);
  vector<size_t> strides = getTileStrides();
  vector<string> labels;
  vector<TextBox> boxes;
  do {
    // The walk order differs from the storage order, so the flat index is rebuilt from the
    // strides: strides {1, 2} and indices {1, 2} give 1 + 4 = 5.
    size_t flat = 0;
    for (size_t k = 0; k < strides.size(); ++k)
      flat += strides[k] * static_cast<size_t>(rowMajor.getIndices()[k]);
    labels.push_back("Tile" + vectorToString<int>(rowMajor.getIndices()));
    boxes.push_back(getTileAsBox(static_cast<int>(flat)));
    // Text can only be written line by line, so boxes are collected until the row along d2 is
    // complete. External sizes {2, 3} with d2 = 1 give two rows of three.
    if (rowMajor.getIndices()[d2] == ext[d2] - 1) {
      TextBox::printRow(out, labels, boxes, 2);
      out << endl;
      labels.clear();
      boxes.clear();
    }
  } while (rowMajor.next());
  return true;
}

} // namespace ulvarix
