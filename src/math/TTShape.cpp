/*
 * Keeps an ordered list of dims that together describe how a tensor is cut into tiles, and answers
 * questions about sizes, unused slots, duplication and compatibility by walking that list. Changes
 * that touch several dims run on a copy which replaces the shape once they have all succeeded.
 * Diagonalization ties dims 0 and 1 together, so the methods that add, remove, reorder or slice
 * dims check for it. Saving writes the dim count, the flag and then the dims, and loading reads
 * them in that order and validates the whole before accepting it.
 */
#include "math/TTShape.h"

#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/TTDiagUtils.h"

using namespace std;

namespace ulvarix {

TTShape::TTShape(initializer_list<int> tileSizes) : TTShape(vector<int>(tileSizes)) {}

// Gives each dim an original size of -1, to be filled in later through setOriginalSizes.
TTShape::TTShape(const vector<int>& tileSizes)
{
  for (int t : tileSizes)
    addDim(TTDim(-1, t, 1, false, false, false));
}

void TTShape::validateDimExists(int i) const
{
  if (i < 0 || i >= getNumDims()) {
    string message = "Dimension " + to_string(i) + " does not exist for this shape";
    throw invalid_argument(message);
  }
}

const TTDim& TTShape::getDim(int i) const
{
  validateDimExists(i);
  return dims[i];
}

// Hands out a reference into the list, so edits made through it take effect at once, without the
// copy-then-assign step and without validating the shape.
TTDim& TTShape::getDim(int i)
{
  validateDimExists(i);
  return dims[i];
}

void TTShape::addDim(const TTDim& dim, int pos)
{
  // The diagonal block size is the product of two tile sizes, so it cannot be settled while adding
  // a single dim; setDiagonalized computes it for the pair.
  if (dim.isDiagonalized()) {
    string message = "Can't add a diagonalized dim. To specify diagonalization, first add ordinary "
                     "dims, then use TTShape::setDiagonalized().";
    throw invalid_argument(message);
  }
  if (diagonalized && (pos == 0 || pos == 1)) {
    string message = "Can't add dimensions in the first or second positions of a diagonalized shape.";
    throw invalid_argument(message);
  }
  // Any position outside the list, including the default -1, means append.
  if (pos < 0 || pos >= getNumDims())
    dims.push_back(dim);
  else
    dims.insert(dims.begin() + pos, dim);
}

// Stricter about the position than addDim: a value equal to the number of dims appends, and
// anything beyond that or negative is refused.
void TTShape::insertDimAt(const TTDim& dim, int pos)
{
  if (pos < 0 || pos > getNumDims())
    throw invalid_argument("Cannot insert a dim at position " + to_string(pos));
  dims.insert(dims.begin() + pos, dim);
}

void TTShape::removeDim(int i)
{
  if (i < 0 || i >= getNumDims())
    throw runtime_error("Given dim doesn't exists");
  if (diagonalized && (i == 0 || i == 1)) {
    string message = "Cannot remove any of the first two dims of a diagonalized shape";
    throw invalid_argument(message);
  }
  // At least two dims must remain after the removal.
  if (getNumDims() <= 2)
    throw runtime_error("Number of dims is less than 3");
  dims.erase(dims.begin() + i);
}

// Entry k of order names the old dim that moves to place k, so {2, 0, 1} puts the last of three
// dims first. The new list is built aside, so an illegal index leaves the shape unchanged.
void TTShape::reorderDims(const vector<int>& order)
{
  if (diagonalized) {
    string message = "Cannot reorder a diagonalized shape";
    throw invalid_argument(message);
  }
  vector<TTDim> newDims;
  for (int i : order) {
    if (i < 0 || i >= getNumDims())
      throw invalid_argument("Illegal dim index in reorder: " + to_string(i));
    newDims.push_back(dims[i]);
  }
  dims = newDims;
}

// Takes the dims from first up to but not including last. A diagonalized pair is kept whole or
// left out whole: 0 to 2 is accepted, 0 to 1 and 1 to 3 are refused.
TTShape TTShape::getSubShape(int first, int last) const
{
  if (first >= last) {
    string message = "Can't return an empty sub shape";
    throw invalid_argument(message);
  }
  if (diagonalized && (first == 1 || (first == 0 && last == 1))) {
    string message = "Cannot return a subshape of a diagonalized shape with just one of the two "
                     "diagonalized dimensions. first=" +
                     to_string(first) + " last=" + to_string(last);
    throw invalid_argument(message);
  }
  if (first < 0 || last > getNumDims())
    throw invalid_argument("Sub shape range out of the shape's dims");
  TTShape res;
  for (int i = first; i < last; ++i) {
    TTDim d = dims[i];
    // The copies go in as ordinary dims; setDiagonalized below marks the pair again and validates
    // the new shape.
    if (d.isDiagonalized())
      d.setDiagonalized(false, -1, -1);
    res.dims.push_back(d);
  }
  if (first == 0 && diagonalized)
    res.setDiagonalized(true);
  return res;
}

// With duplications included, a dim of original size 1 duplicated 8 times counts as 8; otherwise
// it counts as 1.
vector<int> TTShape::getOriginalSizes(bool includeDuplications) const
{
  vector<int> res;
  for (const TTDim& d : dims)
    res.push_back(includeDuplications ? max(d.getOriginalSize(), d.getNumDuplicated())
                                      : d.getOriginalSize());
  return res;
}

vector<int> TTShape::getTileSizes() const
{
  vector<int> res;
  for (const TTDim& d : dims)
    res.push_back(d.getTileSize());
  return res;
}

vector<int> TTShape::getExternalSizes() const
{
  vector<int> res;
  for (const TTDim& d : dims)
    res.push_back(d.getExternalSize());
  return res;
}

namespace {

// The product of the sizes, refusing one that an int cannot hold rather than wrapping around.
template <typename Size>
int checkedProduct(const vector<TTDim>& dims, Size size, const char* what)
{
  // Checking after each factor keeps the 64-bit product itself from overflowing, since two
  // int-sized factors stay within 2^62. Tile sizes of 65536 and 65536 give 2^32 and are refused.
  int64_t res = 1;
  for (const TTDim& d : dims) {
    res *= (d.*size)();
    if (res > numeric_limits<int>::max() || res < numeric_limits<int>::min())
      throw overflow_error(string("The number of ") + what + " of this shape is too large");
  }
  return static_cast<int>(res);
}

} // namespace

int TTShape::getNumUsedTiles() const { return checkedProduct(dims, &TTDim::getExternalSize, "tiles"); }

int TTShape::getNumSlotsInTile() const { return checkedProduct(dims, &TTDim::getTileSize, "slots in a tile"); }

// Needs the original size of each dim to be set. Duplicated copies are not counted.
int TTShape::getNumOriginalSlots() const
{
  always_assert(!isIncomplete());
  int res = 1;
  for (const TTDim& d : dims)
    res *= d.getOriginalSize();
  return res;
}

// The last dim varies fastest within a tile, so one step along dim i skips the product of the
// later tile sizes: in a 4 x 8 x 16 tile the offsets are 128, 16 and 1.
int TTShape::getRotateOffsetOfDim(int i) const
{
  validateDimExists(i);
  int res = 1;
  for (int j = i + 1; j < getNumDims(); ++j)
    res *= dims[j].getTileSize();
  return res;
}

string TTShape::tileLayoutToString() const
{
  string res = "( ";
  for (int i = 0; i < getNumDims(); ++i) {
    if (i > 0)
      res += " x ";
    res += to_string(dims[i].getTileSize());
  }
  return res + " )";
}

bool TTShape::isIncomplete() const
{
  for (const TTDim& d : dims)
    if (d.isIncomplete())
      return true;
  return false;
}

// A shape without dims yields true here, although isIncomplete yields false for it.
bool TTShape::areAllDimsIncomplete() const { return getNumIncompleteDims() == getNumDims(); }

int TTShape::getNumIncompleteDims() const
{
  int res = 0;
  for (const TTDim& d : dims)
    res += d.isIncomplete() ? 1 : 0;
  return res;
}

template <typename Change>
void TTShape::changeAtomically(Change change)
{
  // Changed on a copy: a refused change leaves the shape, and the dims handed out of it, as they were.
  TTShape next = *this;
  // An exception thrown here skips the assignment below.
  change(next);
  *this = next;
}

// Needs one size per dim. If the third size is refused, the first two are not applied either.
void TTShape::setOriginalSizes(const vector<int>& orgSizes, bool keep)
{
  always_assert(orgSizes.size() == dims.size());
  changeAtomically([&orgSizes, keep](TTShape& s) {
    for (size_t i = 0; i < s.dims.size(); ++i)
      s.dims[i].setOriginalSize(orgSizes[i], keep);
  });
}

void TTShape::setOriginalSizes(initializer_list<int> sizes, bool keep)
{
  setOriginalSizes(vector<int>(sizes), keep);
}

// A size of 0 matches anything: {0, 5} checks the number of dims and that dim 1 has original size
// 5.
void TTShape::assertOriginalSizes(const vector<int>& sizes) const
{
  if (sizes.size() != dims.size()) {
    string message = "expected shape with " + to_string(sizes.size()) + " dims";
    throw invalid_argument(message);
  }
  for (size_t i = 0; i < sizes.size(); ++i)
    if (sizes[i] != 0 && sizes[i] != dims[i].getOriginalSize()) {
      string message = "expected shape with original size of " + to_string(sizes[i]);
      throw invalid_argument(message);
    }
}

// Lets two shapes be compared by tile layout while ignoring original sizes, as getUncompress does.
// The dims are pushed directly, and the result's own diagonalized flag stays false.
TTShape TTShape::getIncompleteTileSizesAndInterleaved() const
{
  TTShape res;
  for (const TTDim& d : dims)
    res.dims.push_back(d.getAsIncompleteTileSizeAndInterleaved());
  return res;
}

bool TTShape::containsUnknownUnusedSlots() const
{
  for (const TTDim& d : dims)
    if (d.getAreUnusedSlotsUnknown())
      return true;
  return false;
}

// Not the opposite of containsUnknownUnusedSlots: both hold when one dim has unknown unused slots
// and another has zero ones, and neither holds when all slots are used.
bool TTShape::containsZeroUnusedSlots() const
{
  for (const TTDim& d : dims)
    if (d.getNumUnusedSlots() > 0 && !d.getAreUnusedSlotsUnknown())
      return true;
  return false;
}

void TTShape::setAllUnusedSlotsUnknown()
{
  changeAtomically([](TTShape& s) {
    for (TTDim& d : s.dims)
      d.setUnusedSlotsUnknown();
  });
}

// Changes the flags alone. The slots of a tensor that uses this shape must really be zero, or be
// cleared separately, for the shape to describe them truly.
void TTShape::clearUnknowns()
{
  changeAtomically([](TTShape& s) {
    for (TTDim& d : s.dims)
      d.setAreUnusedSlotsUnknown(false);
  });
}

bool TTShape::includesDuplicatedSlots() const
{
  for (const TTDim& d : dims)
    if (d.getNumDuplicated() > 1)
      return true;
  return false;
}

// Changes the description alone; extra copies already present in a tensor's slots are not erased
// by it.
void TTShape::removeDuplications()
{
  changeAtomically([](TTShape& s) {
    for (TTDim& d : s.dims)
      d.setNumDuplicated(1);
  });
}

TTShape TTShape::getWithDuplicatedDim(int i) const { return getWithDuplicatedDims(vector<int>{i}); }

// Works on a copy and leaves this shape as it is. An index outside the list makes at() throw
// out_of_range, not the invalid_argument of validateDimExists.
TTShape TTShape::getWithDuplicatedDims(const vector<int>& indices) const
{
  TTShape res(*this);
  for (int i : indices)
    res.dims.at(i).duplicate(-1);
  return res;
}

TTShape TTShape::getWithDuplicatedDims(initializer_list<int> indices) const
{
  return getWithDuplicatedDims(vector<int>(indices));
}

// Dims that are already interleaved are skipped, so their present settings survive.
void TTShape::setAllInterleaved()
{
  changeAtomically([](TTShape& s) {
    for (TTDim& d : s.dims)
      if (!d.isInterleaved())
        d.setInterleaved(true, 1);
  });
}

int TTShape::getNumComplexPackedDims() const
{
  int res = 0;
  for (const TTDim& d : dims)
    res += d.getIsComplexPacked() ? 1 : 0;
  return res;
}

// Returns the first such dim, or -1 if there is none, which validateNotComplexPacked takes as
// permission to go on.
int TTShape::getComplexPackedDim() const
{
  for (int i = 0; i < getNumDims(); ++i)
    if (dims[i].getIsComplexPacked())
      return i;
  return -1;
}

// Squaring shows the problem: elements 3 and 2 packed as 3 + 2i become 5 + 12i, whereas the
// element-wise squares would be 9 + 4i.
void TTShape::validateNotComplexPacked(const string& operation) const
{
  int c = getComplexPackedDim();
  if (c < 0)
    return;
  throw invalid_argument(operation + " failed: the tile tensor is complex packed in dimension " + to_string(c) +
                         " (" + dims[c].toString() +
                         "): each slot holds two elements, one as its real and one as its imaginary part, so a "
                         "slot-wise result is not the element-wise one. Unpack it first "
                         "(TTRemapOps::uncompressComplexPackedDimension), or encode it with a shape that is not "
                         "complex packed");
}

void TTShape::setDiagonalized(bool flag)
{
  if (flag && getNumDims() < 2) {
    string message = "To turn on diagonlization at least two dimensions must be present";
    throw invalid_argument(message);
  }
  changeAtomically([flag](TTShape& s) {
    s.diagonalized = flag;
    if (flag) {
      // Both dims receive the same block size, so tile sizes 4 and 8 give 32 for each, and the
      // last argument tells the two apart.
      int block = s.dims[0].getTileSize() * s.dims[1].getTileSize();
      s.dims[0].setDiagonalized(true, block, 0);
      s.dims[1].setDiagonalized(true, block, 1);
      // Runs on the copy, so a pair that fails validation leaves the real shape as it was before
      // the call.
      TTDiagUtils::validateShape(s);
    } else {
      // Clearing the flag is allowed on a shape with fewer than two dims, hence the second bound.
      for (int i = 0; i < 2 && i < s.getNumDims(); ++i)
        s.dims[i].setDiagonalized(false, -1, -1);
    }
  });
}

void TTShape::validate() const
{
  if (diagonalized)
    TTDiagUtils::validateShape(*this);
}

// In a 1 x 1 x 8 x 4 tile this holds for dim 2 alone: dims 0 and 1 have tile size 1, and dim 3
// comes after a larger one.
bool TTShape::isFirstNonDegenerateTileDim(int i) const
{
  validateDimExists(i);
  if (dims[i].getTileSize() <= 1)
    return false;
  for (int j = 0; j < i; ++j)
    if (dims[j].getTileSize() != 1)
      return false;
  return true;
}

// Holds when the tile sizes before the last dim are all 1, as in 1 x 1 x 16; the last size is not
// restricted. A negative expectedNumDims accepts any number of dims.
bool TTShape::isBatchPacking(int expectedNumDims) const
{
  if (expectedNumDims >= 0 && expectedNumDims != getNumDims())
    return false;
  for (int i = 0; i + 1 < getNumDims(); ++i)
    if (dims[i].getTileSize() != 1)
      return false;
  return true;
}

// A diagonalized shape on either side is never compatible here, even with an equal one.
bool TTShape::isCompatible(const TTShape& other, ActionType actionType) const
{
  if (getNumDims() != other.getNumDims() || diagonalized || other.diagonalized)
    return false;
  for (int i = 0; i < getNumDims(); ++i)
    if (!dims[i].isCompatible(other.dims[i], actionType))
      return false;
  return true;
}

// Stops at the first mismatching dim, and an empty message stands for success. A given text is put
// in front of the message.
void TTShape::assertCompatible(const TTShape& other, ActionType actionType, const string& text) const
{
  string message;
  if (getNumDims() != other.getNumDims())
    message = "Mismatching order: " + to_string(getNumDims()) + " vs " + to_string(other.getNumDims());
  else
    for (int i = 0; i < getNumDims(); ++i)
      if (!dims[i].isCompatible(other.dims[i], actionType)) {
        message = "Dimension " + to_string(i) + " mismatches: " + dims[i].toString() + " vs. " +
                  other.dims[i].toString();
        break;
      }
  if (message.empty())
    return;
  throw invalid_argument(text.empty() ? message : text + ": " + message);
}

// Does not test compatibility itself, so callers check it first, as the concatenation code does.
// If other has fewer dims, at() throws and this shape keeps its old state.
void TTShape::applyCompatibilityAdjustments(const TTShape& other, ActionType actionType)
{
  changeAtomically([&other, actionType](TTShape& s) {
    for (size_t i = 0; i < s.dims.size(); ++i)
      s.dims[i].applyCompatibilityAdjustments(other.dims.at(i), actionType);
  });
}

void TTShape::allowDimPacking(int dim, const vector<TTDimTilingMethod>& allowedTilings,
                              const vector<TTDimFlag>& allowedFlags, const string& operationName) const
{
  validateDimExists(dim);
  dims[dim].allowPackingImpl(allowedTilings, allowedFlags, operationName, this, dim);
}

void TTShape::printError(const string& message, int dim) const
{
  cerr << "TT shape error:" << endl;
  cerr << message << endl;
  cerr << "In this shape: " << toString() << endl;
  if (dim >= 0) {
    validateDimExists(dim);
    cerr << "In dimension " << dim << ": " << dims[dim].toString() << endl;
  }
}

// A library does not write to the console on a refusal: the message travels in the exception alone, and a
// caller who wants the shape around it prints it (printError).
void TTShape::reportError(const string& message, int dim) const
{
  // A dim that does not exist is refused first, so the exception then names the bad index and the
  // given message is lost.
  if (dim >= 0)
    validateDimExists(dim);
  throw invalid_argument(message);
}

void TTShape::reportError(const string& message, const TTShape&) const { throw invalid_argument(message); }

void TTShape::reportError(const string& message, int dim, const TTDim&) const
{
  reportError(message, dim);
}

void TTShape::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (!title.empty())
    out << title << " ";
  out << "[";
  if (diagonalized)
    out << " (d)";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0)
      out << ", ";
    dims[i].debugPrint("", verbosity, out);
  }
  out << "]";
}

// Returns the distance the stream position moved, which needs a stream that can report its
// position.
streamoff TTShape::save(ostream& out) const
{
  streamoff start = out.tellp();
  BinIoUtils::writeDimInt(out, getNumDims());
  BinIoUtils::writeBool(out, diagonalized);
  for (const TTDim& d : dims)
    d.save(out);
  return static_cast<streamoff>(out.tellp()) - start;
}

streamoff TTShape::load(istream& in)
{
  // Read into a copy: a refused load leaves this shape as it was.
  TTShape res(*this);
  streamoff n = res.loadFields(in);
  *this = std::move(res);
  return n;
}

streamoff TTShape::loadFields(istream& in)
{
  // Each saved dim takes at least 16 bytes; a count beyond any sane shape is a corrupt record.
  constexpr int maxDims = 1 << 16;
  streamoff start = in.tellg();
  int n = BinIoUtils::readDimInt(in);
  bool loadedDiagonalized = BinIoUtils::readBool(in);
  if (n < 0)
    throw length_error("Negative number of dims in a saved tile tensor shape");
  if (n > maxDims)
    throw runtime_error("Number of dims in a saved tile tensor shape is too large: " + to_string(n));
  // Grown dim by dim, so that a forged count allocates no more than the input holds; swapped in only when the
  // whole shape is valid.
  TTShape loaded;
  // Set directly, because setDiagonalized would need the dims to be present and would overwrite
  // their fields.
  loaded.diagonalized = loadedDiagonalized;
  for (int i = 0; i < n; ++i) {
    // A placeholder whose fields are then read from the stream. It is pushed straight into the
    // list because addDim refuses diagonalized dims.
    TTDim d(-1, 1);
    d.load(in);
    loaded.dims.push_back(d);
  }
  try {
    // Has to wait until all dims are read, since the diagonalization rules concern dims 0 and 1
    // together.
    loaded.validate();
  } catch (const exception& e) {
    // Rethrown as runtime_error so that callers see a failed load and not the exception type of
    // the validation.
    throw runtime_error("Loaded tile tensor shape is invalid: " + string(e.what()));
  }
  *this = loaded;
  return static_cast<streamoff>(in.tellg()) - start;
}

// Compares the flag as well as the dims in order; the compression cache relies on this to match
// its keys.
bool operator==(const TTShape& a, const TTShape& b)
{
  return a.getNumDims() == b.getNumDims() && a.isDiagonalized() == b.isDiagonalized() &&
         a.getDims() == b.getDims();
}

bool operator!=(const TTShape& a, const TTShape& b) { return !(a == b); }

} // namespace ulvarix
