/*
 * Describes how one dimension of a tile tensor is laid out over tiles, with its duplication,
 * interleaving, complex packing and diagonal packing, and derives slot and tile counts from that.
 * The constructor ends in validateValues, and the setters go through changeValidated, which checks
 * a modified copy before it replaces the dim, so a refused change throws and alters nothing. An
 * original size of -1 marks an incomplete dim, for which several counts answer -1. Saving writes
 * the fields to a stream, and loading validates them again before taking them over.
 */
#include "math/TTDim.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <istream>
#include <ostream>
#include <set>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTShape.h"

using namespace std;

namespace ulvarix {

namespace {

// In 64 bits, so that no stored size near the int maximum overflows.
int ceilDiv(int a, int b) { return static_cast<int>((static_cast<int64_t>(a) + b - 1) / b); }

// Clearing the lowest set bit leaves zero for a power of two, as 8 & 7 = 0 while 6 & 5 = 4. The
// first test keeps out 0 and negative numbers.
bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

} // namespace

TTDim::TTDim(int originalSize, int tileSize, int numDuplicated, bool areUnusedSlotsUnknown,
             bool interleaved, bool isComplexPacked)
    : originalSize(originalSize), tileSize(tileSize), numDuplicated(numDuplicated),
      areUnusedSlotsUnknown(areUnusedSlotsUnknown), interleaved(interleaved),
      isComplexPacked(isComplexPacked)
{
  externalSize = computeMinimalExternalSize();
  validateValues();
}

int TTDim::computeMinimalExternalSize() const
{
  if (originalSize == -1 || tileSize <= 0)
    return -1;
  return ceilDiv(getOriginalSizeSlots(), tileSize);
}

// Holds the rules between the fields. The order matters: the tile size is proved positive before
// later checks divide by it, and the external size is asked for only after the diagonal fields
// have passed.
void TTDim::validateValues() const
{
  if (originalSize == -1) {
    if (numDuplicated > 1 || areUnusedSlotsUnknown)
      throw invalid_argument("Incomplete shape must not have duplicated or unknown values");
  } else if (originalSize <= 0)
    throw invalid_argument(
        "Original size must be a positive number (or -1 to mark an incomplete dimension)");
  if (tileSize <= 0)
    throw invalid_argument("Tile size must be a positive number");
  if (!isPowerOfTwo(tileSize))
    throw invalid_argument("Tile size must be a power of 2");
  if (numDuplicated <= 0)
    throw invalid_argument("Number of duplicated values must be a positive number");
  // First, as the external size of a diagonalized dim is reckoned from its block size.
  if (!diagonalized) {
    if (diagonalizedBlockSize != -1)
      throw invalid_argument(
          "A non-diagonalized dim must have an unset diagonalized block size. Current block size=" +
          to_string(diagonalizedBlockSize));
    if (diagonalizedDimIndex != -1)
      throw invalid_argument("A non-diagonalized dim must have an unset diagonalized dim index. "
                             "Current diagonalized dim index=" +
                             to_string(diagonalizedDimIndex));
  } else {
    if (diagonalizedBlockSize <= 0)
      throw invalid_argument(
          "Diagonalized dim must have a positive diagonalized block size. Current block size=" +
          to_string(diagonalizedBlockSize));
    if (diagonalizedBlockSize % tileSize != 0)
      throw invalid_argument("A diagonalized dim's block size must be a multiple of its tile size. Current block "
                             "size=" +
                             to_string(diagonalizedBlockSize) + ", tile size=" + to_string(tileSize));
    if (interleaved || numDuplicated >= 2)
      throw invalid_argument("Diagonalized dim can't be interleaved, complex packed, or duplicated");
    if (diagonalizedDimIndex != 0 && diagonalizedDimIndex != 1)
      throw invalid_argument(
          "Diagonalized-dim-index must be 0 or 1. Current diagonalized dim index=" +
          to_string(diagonalizedDimIndex));
  }
  // Counted in slots: a complex packed dim of tile size 8 may duplicate its value 16 times, two to
  // a slot.
  if (getNumDuplicatedSlots() > tileSize)
    throw invalid_argument("Number of duplicated values must not exceed the size of the tile");
  if (originalSize >= 2 && numDuplicated >= 2)
    throw invalid_argument("Cannot have duplicated values when original size is greater than 1");
  if (getExternalSize() >= 2 && numDuplicated >= 2)
    throw invalid_argument("Cannot have duplicated values when external size is greater than 1");
  // The flag needs a slot it can speak of. Size 8 in tiles of 8 leaves none, while an interleaved
  // dim of that size may still have spare tiles.
  if (areUnusedSlotsUnknown) {
    if (getOriginalSizeSlots() % tileSize == 0 && !interleaved)
      throw invalid_argument("Cannot have unknown values: dimension sizes leave no unused slots");
    if (getNumDuplicatedSlots() == tileSize)
      throw invalid_argument(
          "Cannot have unknown values: dimension duplicated values leave no unused slots ");
  }
  if (isComplexPacked)
    TTComplexPackUtils::validateDimValues(*this);
}

// A dim of original size 1 and tile size 1 counts as fully duplicated too, with numDuplicated 1.
bool TTDim::isFullyDuplicated() const
{
  return originalSize == 1 && getNumDuplicatedSlots() == tileSize;
}

int TTDim::getOriginalSizeSlots() const
{
  if (!isComplexPacked)
    return originalSize;
  if (originalSize == 1) {
    if (numDuplicated > 1)
      return 1;
    // Not toString(): describing the dim asks for its slots again.
    throw runtime_error("Dimension of tile size " + to_string(tileSize) +
                        " is complex packed with original size 1 and num duplications " +
                        to_string(numDuplicated));
  }
  if (originalSize == -1)
    throw runtime_error("Can't compute original size slots for incomplete dims");
  always_assert(originalSize % 2 == 0);
  // Two slots a complex value: 2 * tileSize may pass the int range.
  const int64_t t = tileSize;
  // A full tile takes 2t values in t slots, and a part-filled last tile uses one slot a value, up
  // to t. For t = 8, 20 values give 8 + min(8, 4) = 12 slots, and 12 values give 0 + min(8, 12) =
  // 8.
  return static_cast<int>((originalSize / (2 * t)) * t + min(t, originalSize % (2 * t)));
}

int TTDim::getNumDuplicatedSlots() const
{
  if (!isComplexPacked)
    return numDuplicated;
  if (numDuplicated == 1) {
    always_assert(originalSize < 0 || originalSize % 2 == 0);
    return 1;
  }
  always_assert(numDuplicated % 2 == 0);
  return numDuplicated / 2;
}

int TTDim::getNumUsedSlots() const
{
  if (isIncomplete())
    return -1;
  // A duplicated dim has one original slot but fills as many as its copies take, hence the larger
  // of the two.
  return max(getOriginalSizeSlots(), getNumDuplicatedSlots());
}

int TTDim::getNumUnusedSlots() const
{
  if (isIncomplete())
    return -1;
  return tileSize * getExternalSize() - getNumUsedSlots();
}

int TTDim::getMinimalExternalSize() const
{
  if (isIncomplete())
    return -1;
  return ceilDiv(getOriginalSizeSlots(), tileSize);
}

// The stored field counts only where interleaving may spread a dim over more tiles than it needs;
// otherwise the number is derived. A diagonalized dim 0 is filled up to whole blocks: 50 rows with
// block size 32 and tile size 4 become 64 rows, or 16 tiles.
int TTDim::getExternalSize() const
{
  if (!diagonalized || diagonalizedDimIndex == 1) {
    if (interleaved)
      return externalSize;
    if (isIncomplete())
      return -1;
    return ceilDiv(getOriginalSizeSlots(), tileSize);
  }
  if (isIncomplete())
    return -1;
  int n = originalSize;
  int t = tileSize;
  if (isComplexPacked) {
    if (t != 1)
      throw runtime_error("Complex packing with diagonalized dim and tile size>1 not yet supported");
    if (n % 2 != 0)
      throw runtime_error(
          "Complex packing with diagonalized dim and odd original size  not yet supported");
    n = n / 2;
    t = 1;
  }
  // A loaded dim reaches here before its block size is validated.
  if (diagonalizedBlockSize <= 0)
    throw invalid_argument("A diagonalized dim must have a positive diagonalized block size");
  // Worked out in 64 bits, so that a round-up to whole blocks that passes the int range is caught
  // and not wrapped.
  const int64_t os = static_cast<int64_t>(ceilDiv(n, diagonalizedBlockSize)) * diagonalizedBlockSize;
  if (os > std::numeric_limits<int>::max())
    throw invalid_argument("A diagonalized dim's block size makes its size overflow");
  always_assert(os % tileSize == 0);
  return static_cast<int>(os / t);
}

int TTDim::getMaxUsedSlotsInTile() const
{
  if (tileSize == 1)
    return 1;
  if (numDuplicated > 1)
    return numDuplicated;
  int ext = getExternalSize();
  if (ext == 1)
    return originalSize;
  if (!interleaved)
    return tileSize;
  // The fullest tile gets the rounded-up share: 10 elements over 4 tiles give 3.
  return ceilDiv(originalSize, ext);
}

bool TTDim::canBecomeFullyDuplicated(bool allowUnknown) const
{
  return originalSize == 1 && (numDuplicated == 1 || numDuplicated == tileSize) &&
         (!areUnusedSlotsUnknown || allowUnknown) && !diagonalized;
}

bool TTDim::isEqualOnOriginalSlots(const TTDim& other, bool enforceInterleavedExternalSize) const
{
  if (isIncomplete() || other.isIncomplete())
    return false;
  if (originalSize != other.originalSize || tileSize != other.tileSize ||
      interleaved != other.interleaved)
    return false;
  if (interleaved && enforceInterleavedExternalSize && externalSize != other.externalSize)
    return false;
  return !diagonalized && !other.diagonalized;
}

bool TTDim::isCompatible(const TTDim& other, ActionType actionType) const
{
  if (tileSize != other.tileSize || isIncomplete() || other.isIncomplete() || diagonalized ||
      other.diagonalized)
    return false;
  // A fully duplicated dim can meet a dim of another size or tiling, since its value is in every
  // slot; otherwise the two layouts must agree tile by tile.
  if (!isFullyDuplicated() && !other.isFullyDuplicated()) {
    if (interleaved != other.interleaved)
      return false;
    if (interleaved && externalSize != other.externalSize)
      return false;
    if (originalSize != other.originalSize)
      return false;
  }
  return TTComplexPackUtils::isCompatible(*this, other, actionType);
}

TTDim TTDim::getAsIncompleteTileSizeAndInterleaved() const
{
  TTDim res(-1, tileSize, 1, false, false, false);
  if (interleaved) {
    res.interleaved = true;
    // -1 stands for an external size still to be computed as the minimum, which is how
    // setOriginalSize reads it later. Only a different choice has to be carried over as a number.
    if (externalSize != getMinimalExternalSize())
      res.externalSize = externalSize;
  }
  return res;
}

template <typename Change>
void TTDim::changeValidated(Change change)
{
  // Changed and checked on a copy: a refused change leaves the dim, and any shape holding it, as it was.
  TTDim next = *this;
  // Only the final state is checked, so a change may pass through states that validateValues would
  // refuse, such as a diagonal flag set before its block size.
  change(next);
  next.validateValues();
  *this = next;
}

void TTDim::setTileSize(int size)
{
  changeValidated([size](TTDim& d) {
    d.tileSize = size;
    if (!d.interleaved)
      d.externalSize = d.computeMinimalExternalSize();
  });
}

void TTDim::setNumDuplicated(int n)
{
  changeValidated([n](TTDim& d) { d.numDuplicated = n; });
}

void TTDim::setFullyDuplicated()
{
  changeValidated([](TTDim& d) { d.numDuplicated = d.tileSize; });
}

void TTDim::setAreUnusedSlotsUnknown(bool val)
{
  changeValidated([val](TTDim& d) { d.areUnusedSlotsUnknown = val; });
}

void TTDim::setUnusedSlotsUnknown()
{
  // Only where the sizes leave unused slots, as the validation has it (a complex-packed or duplicated dim may
  // fill its tiles).
  if (isIncomplete() || (getOriginalSizeSlots() % tileSize == 0 && !interleaved) || getNumDuplicatedSlots() == tileSize)
    return;
  changeValidated([](TTDim& d) {
    // An interleaved dim gets this far even with no spare slot: 16 elements in tiles of 8 are left
    // alone at external size 2 but marked at external size 3.
    if (d.getNumUsedSlots() < d.tileSize * d.getExternalSize())
      d.areUnusedSlotsUnknown = true;
  });
}

void TTDim::setIsComplexPacked(bool val)
{
  changeValidated([val](TTDim& d) { d.isComplexPacked = val; });
}

void TTDim::setIncomplete()
{
  changeValidated([](TTDim& d) {
    d.originalSize = -1;
    // An incomplete dim may have neither duplication nor unknown values, so both are reset along
    // with the size.
    d.numDuplicated = 1;
    d.areUnusedSlotsUnknown = false;
  });
}

void TTDim::setOriginalSize(int size, bool keepInterleavedExternalSize)
{
  changeValidated([size, keepInterleavedExternalSize](TTDim& d) {
    d.originalSize = size;
    // An external size of -1 means that none was chosen, so the minimum is computed. The cap keeps
    // the dim from having more tiles than elements: 5 tiles shrink to 3 when the size becomes 3.
    if (keepInterleavedExternalSize && d.interleaved && d.externalSize != -1)
      d.externalSize = min(d.externalSize, size);
    else
      d.externalSize = d.computeMinimalExternalSize();
  });
}

void TTDim::reduceOriginalSize(int newOriginalSize, int newInterleavedExternalSize)
{
  if (diagonalized)
    throw invalid_argument("Can't reduce original size on a diagonalized dim");
  if (newOriginalSize > originalSize)
    throw runtime_error("reduceOriginalSize: cannot increase original size. In dim " + toString() +
                        ", newOriginalSize=" + to_string(newOriginalSize));
  changeValidated([newOriginalSize, newInterleavedExternalSize](TTDim& d) {
    d.originalSize = newOriginalSize;
    if (newInterleavedExternalSize > 0)
      d.externalSize = newInterleavedExternalSize;
  });
}

void TTDim::setInterleaved(bool flag, int externalSizeDivisor)
{
  changeValidated([flag, externalSizeDivisor](TTDim& d) {
    d.interleaved = flag;
    d.externalSize = d.computeMinimalExternalSize();
    // Rounds up to a multiple of the divisor: 5 tiles with divisor 2 become 6. The test on
    // externalSize leaves an incomplete dim at -1.
    if (flag && externalSizeDivisor >= 2 && d.externalSize > 0)
      d.externalSize = ceilDiv(d.externalSize, externalSizeDivisor) * externalSizeDivisor;
  });
}

void TTDim::setInterleavedExternalSize(int size)
{
  always_assert(interleaved);
  int minimal = getMinimalExternalSize();
  // The lower bound is checked here because validateValues does not compare the external size with
  // the minimum.
  if (size < minimal)
    throw invalid_argument("Trying to set to dim [" + toString() + "] an external size " +
                           to_string(size) + " smaller than the minimum " + to_string(minimal));
  changeValidated([size](TTDim& d) { d.externalSize = size; });
}

// The three fields change together, as validateValues wants the block size and index set when the
// flag is on and both at -1 when it is off.
void TTDim::setDiagonalized(bool flag, int blockSize, int dimIndex)
{
  changeValidated([flag, blockSize, dimIndex](TTDim& d) {
    d.diagonalized = flag;
    d.diagonalizedBlockSize = blockSize;
    d.diagonalizedDimIndex = dimIndex;
  });
}

void TTDim::duplicate(int dup)
{
  if (dup != -1 && dup <= 0)
    throw invalid_argument("Illegaul value to duplicate: " + to_string(dup));
  if (numDuplicated > 1)
    throw invalid_argument("Dimension already duplicated");
  if (originalSize >= 2)
    throw invalid_argument("Dimension has size larger than 1 and cannot be duplicated");
  changeValidated([dup](TTDim& d) {
    d.originalSize = 1;
    // Set before the external size is computed: a complex packed dim of size 1 throws in
    // getOriginalSizeSlots while numDuplicated is still 1. Copies are counted as values, so a full
    // tile of 8 complex slots takes 16.
    d.numDuplicated = dup == -1 ? (d.isComplexPacked ? 2 * d.tileSize : d.tileSize) : dup;
    d.externalSize = d.interleaved ? 1 : d.computeMinimalExternalSize();
  });
}

// Gives the same slots a new element count without touching data, so the tile count must stay as
// it is: in tiles of 8, a size of 10 can become 9 or 16 but not 8 or 17. The new dim is neither
// duplicated nor complex packed.
void TTDim::reinterpretOriginalSize(int n)
{
  if (isIncomplete())
    throw runtime_error("Cannot reinterpret an incomplete dimension");
  if (n < 1)
    throw runtime_error("New original size must be positive");
  if (diagonalized)
    throw runtime_error("Cannot reinterpret a diagonalized dimension");
  if (n == originalSize)
    return;
  TTDim d(n, tileSize, 1, false, interleaved, false);
  if (interleaved)
    d.externalSize = d.computeMinimalExternalSize();
  if (d.getExternalSize() != getExternalSize())
    throw runtime_error("Cannot reinterpret a dimension into a different external size");
  // Slots that held elements or copies and now lie past n keep their values: going from 10 to 9
  // leaves one such slot, so the flag is raised. Growing from 10 to 12 exposes none, and the flag
  // stays as it was.
  if (d.getNumUnusedSlots() > 0 && (areUnusedSlotsUnknown || getNumUsedSlots() > n))
    d.areUnusedSlotsUnknown = true;
  d.validateValues();
  *this = d;
}

void TTDim::applyCompatibilityAdjustments(const TTDim& other, ActionType actionType)
{
  if (diagonalized || other.diagonalized)
    throw runtime_error("Internal: can't apply compatibility adjustments on diagonalized dims");
  // Taken before the change, since the size and duplication these depend on are overwritten below.
  int uA = getNumUnusedSlots();
  int uB = other.getNumUnusedSlots();
  bool fullyDup = isFullyDuplicated();
  bool unknown;
  bool multiplicative = actionType == MULTIPLICATIVE_ACTION_TYPE;
  // With equally many unused slots, a product has unknown values there only if both operands do,
  // as a zero on one side clears it. A sum is unknown as soon as one operand is.
  if (uA == uB)
    unknown = multiplicative ? (areUnusedSlotsUnknown && other.areUnusedSlotsUnknown)
                             : (areUnusedSlotsUnknown || other.areUnusedSlotsUnknown);
  else {
    // The operand with more unused slots decides for a product. A sum is unknown there in any
    // case: adding a fully duplicated value to 5 elements in a tile of 8 puts it into the other 3
    // slots too.
    bool mUnknown = uA <= uB ? other.areUnusedSlotsUnknown : areUnusedSlotsUnknown;
    unknown = multiplicative ? mUnknown : true;
  }
  changeValidated([&other, fullyDup, unknown](TTDim& d) {
    d.originalSize = max(d.originalSize, other.originalSize);
    // A single value present in every slot fits either tiling, so this dim takes over the
    // interleaving and external size of other.
    if (fullyDup) {
      d.interleaved = other.interleaved;
      d.externalSize = other.externalSize;
    }
    // A broadcast value combined with several elements is no longer duplicated, and a count left
    // above 1 would fail validation at a size of 2 or more.
    d.numDuplicated = min(d.numDuplicated, other.numDuplicated);
    d.areUnusedSlotsUnknown = unknown;
    d.isComplexPacked = d.isComplexPacked || other.isComplexPacked;
    if (!d.interleaved)
      d.externalSize = d.computeMinimalExternalSize();
  });
}

void TTDim::allowPacking(const vector<TTDimTilingMethod>& allowedTilings,
                         const vector<TTDimFlag>& allowedFlags, const string& operationName) const
{
  allowPackingImpl(allowedTilings, allowedFlags, operationName, nullptr, -1);
}

// The lists name what the operation can handle, and each property checked here must be on them if
// the dim has it. shape may be null, which leaves the error without the shape's description.
void TTDim::allowPackingImpl(const vector<TTDimTilingMethod>& allowedTilings,
                             const vector<TTDimFlag>& allowedFlags, const string& operationName,
                             const TTShape* shape, int dimIndex) const
{
  set<int> tilings;
  for (TTDimTilingMethod t : allowedTilings) {
    if (t < BASIC_TILING || t > INTERLEAVED_TILING)
      throw out_of_range("Unknown tiling method " + to_string(static_cast<int>(t)));
    tilings.insert(t);
  }
  if (interleaved && !tilings.count(INTERLEAVED_TILING))
    reportPackingError("interleaved tiling", operationName, shape, dimIndex);
  if (!interleaved && !tilings.count(BASIC_TILING))
    reportPackingError("basic tiling", operationName, shape, dimIndex);
  set<int> flags;
  for (TTDimFlag f : allowedFlags) {
    if (f < COMPLEX_PACKED_DIM || f > CUSTOM_DUPLICATED_DIM)
      throw out_of_range("Unknown dim flag " + to_string(static_cast<int>(f)));
    flags.insert(f);
  }
  if (diagonalized && !flags.count(DIAGONALIZED_DIM))
    reportPackingError("diagonalized dimension", operationName, shape, dimIndex);
  if (numDuplicated > 1) {
    // With tile size 8 and real values, 8 copies need the fully duplicated flag and 4 copies the
    // custom one.
    if (isFullyDuplicated()) {
      if (!flags.count(FULLY_DUPLICATED_DIM))
        reportPackingError("fully duplicated dimension", operationName, shape, dimIndex);
    } else if (!flags.count(CUSTOM_DUPLICATED_DIM))
      reportPackingError("custom duplicated dimension", operationName, shape, dimIndex);
  }
  if (isComplexPacked && !flags.count(COMPLEX_PACKED_DIM))
    reportPackingError("complex packed dimension", operationName, shape, dimIndex);
  if (areUnusedSlotsUnknown && !flags.count(UNKNOWN_UNUSED_SLOTS))
    reportPackingError("a dimension with unknown values in unused slots", operationName, shape,
                       dimIndex);
}

void TTDim::reportPackingError(const string& kind, const string& operationName,
                               const TTShape* shape, int dimIndex) const
{
  string message = "Operation " + operationName + " is not applicable to " + kind;
  if (shape)
    shape->reportError(message, dimIndex);
  // Reached when there is no shape, and also ensures that the method does not return normally
  // should reportError come back.
  throw invalid_argument(message);
}

void TTDim::debugPrint(const string&, Verbosity, ostream& out) const
{
  if (numDuplicated < 2)
    out << originalSize;
  else {
    out << "*";
    if (!isFullyDuplicated())
      out << numDuplicated;
  }
  if (areUnusedSlotsUnknown)
    out << "?";
  if (interleaved) {
    out << "~";
    if (externalSize != getMinimalExternalSize())
      out << externalSize;
  }
  if (isComplexPacked)
    out << "(c)";
  if (tileSize != 1)
    out << "/" << tileSize;
}

// loadFields reads the same fields in the same order, so the two must change together. The
// external size is written only for interleaved dims, as it can be derived for the others. The
// returned byte count is the difference of two stream positions.
streamoff TTDim::save(ostream& out) const
{
  streamoff start = out.tellp();
  BinIoUtils::writeDimInt(out, originalSize);
  BinIoUtils::writeInt32(out, tileSize);
  BinIoUtils::writeInt32(out, numDuplicated);
  BinIoUtils::writeBool(out, areUnusedSlotsUnknown);
  BinIoUtils::writeBool(out, isComplexPacked);
  BinIoUtils::writeBool(out, interleaved);
  if (interleaved)
    BinIoUtils::writeInt32(out, externalSize);
  BinIoUtils::writeBool(out, diagonalized);
  if (diagonalized) {
    BinIoUtils::writeInt32(out, diagonalizedBlockSize);
    BinIoUtils::writeInt32(out, diagonalizedDimIndex);
  }
  return static_cast<streamoff>(out.tellp()) - start;
}

streamoff TTDim::load(istream& in)
{
  // Read into a copy: a refused load leaves this dim as it was.
  TTDim res(*this);
  streamoff n = res.loadFields(in);
  *this = std::move(res);
  return n;
}

streamoff TTDim::loadFields(istream& in)
{
  streamoff start = in.tellg();
  // Read into a fresh dim and validated as a constructed one: a refused record leaves this dim as it was.
  TTDim d(-1, 1);
  d.originalSize = BinIoUtils::readDimInt(in);
  d.tileSize = BinIoUtils::readInt32(in);
  d.numDuplicated = BinIoUtils::readInt32(in);
  d.areUnusedSlotsUnknown = BinIoUtils::readBool(in);
  d.isComplexPacked = BinIoUtils::readBool(in);
  d.interleaved = BinIoUtils::readBool(in);
  if (d.interleaved)
    d.externalSize = BinIoUtils::readInt32(in);
  d.diagonalized = BinIoUtils::readBool(in);
  if (d.diagonalized) {
    d.diagonalizedBlockSize = BinIoUtils::readInt32(in);
    d.diagonalizedDimIndex = BinIoUtils::readInt32(in);
  }
  if (!in)
    throw runtime_error("Failed to read a tile tensor dimension");
  if (d.tileSize <= 0)
    throw runtime_error("Loaded tile tensor dimension has a non-positive tile size");
  if (!d.interleaved)
    d.externalSize = d.computeMinimalExternalSize();
  // Broken rules surface as invalid_argument; they are turned into the runtime_error that the
  // other load failures above use.
  try {
    d.validateValues();
    // An interleaved dim spans at least the tiles its elements need, and an incomplete one has no external
    // size or a positive one.
    if (d.interleaved && (d.isIncomplete() ? d.externalSize == 0 || d.externalSize < -1
                                           : d.externalSize < d.getMinimalExternalSize()))
      throw invalid_argument("Invalid external size " + to_string(d.externalSize));
  } catch (const exception& e) {
    throw runtime_error("Loaded tile tensor dimension is invalid: " + string(e.what()));
  }
  *this = d;
  return static_cast<streamoff>(in.tellg()) - start;
}

bool operator==(const TTDim& a, const TTDim& b)
{
  // External sizes are compared through getExternalSize, so the stored field of a dim that is not
  // interleaved has no say.
  return a.originalSize == b.originalSize && a.tileSize == b.tileSize &&
         a.numDuplicated == b.numDuplicated && a.areUnusedSlotsUnknown == b.areUnusedSlotsUnknown &&
         a.interleaved == b.interleaved && a.isComplexPacked == b.isComplexPacked &&
         a.getExternalSize() == b.getExternalSize() && a.diagonalized == b.diagonalized &&
         a.diagonalizedDimIndex == b.diagonalizedDimIndex;
}

bool operator!=(const TTDim& a, const TTDim& b) { return !(a == b); }

} // namespace ulvarix
