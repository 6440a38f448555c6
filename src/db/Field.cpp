/*
 * Holds encrypted values as tiles and does the query arithmetic on them. createIndicator hands the
 * tiles of two bitwise fields to SQLUtils and wraps the result as an INDICATORS field, which
 * multByIndicator then multiplies into values to zero the rows that fail the condition. Adding or
 * multiplying two fields works in place on tile 0 and is refused for bitwise ones. The mask is
 * held by shared pointer, and save and load follow that pointer, so a stored field carries its
 * mask along.
 */
#include "db/Field.h"

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/LoadNestingGuard.h"
#include "hebase/utils/Saveable.h"

using namespace std;

namespace ulvarix {

namespace {

const char* const BITWISE_ADDITION = "We currently do not support bitwise addition";
const char* const BITWISE_MULTIPLICATION = "We currently do not support bitwise multiplication";

} // namespace

Field::Field(const HeContext& he, const vector<CTile>& tiles, const shared_ptr<Field>& mask, FieldType type)
    : he(he), tiles(tiles), type(type), sqlUtils(make_shared<SQLUtils>(he)), mask(mask)
{
}

Field::Field(const HeContext& he, const CTile& tile, const shared_ptr<Field>& mask, FieldType type)
    : Field(he, vector<CTile>{tile}, mask, type)
{
}

Field::Field(const HeContext& he) : he(he), sqlUtils(make_shared<SQLUtils>(he)) {}

Field& Field::operator=(const Field& src)
{
  if (this == &src)
    return *this;
  // The context is held by reference, which assignment cannot rebind, so tiles of another context
  // would end up beside the wrong one.
  if (&he != &src.he)
    throw invalid_argument("Cannot assign a Field of another HeContext.");
  tiles = src.tiles;
  type = src.type;
  sqlUtils = src.sqlUtils;
  mask = src.mask;
  return *this;
}

streamoff Field::save(ostream& out) const
{
  streamoff start = out.tellp();
  BinIoUtils::writeSizeT(out, tiles.size());
  for (const CTile& t : tiles)
    t.save(out);
  // The flag after the type is true when there is no mask; load uses it to decide whether another
  // field follows.
  BinIoUtils::writeInt32(out, type);
  BinIoUtils::writeBool(out, mask == nullptr);
  if (mask)
    mask->save(out);
  return out.tellp() - start;
}

streamoff Field::load(istream& in)
{
  // Read everything first: a loaded field replaces the old content, and a failed load leaves it as it was.
  streamoff start = in.tellg();
  // A mask is a Field that may have its own mask, so the input decides how deep load calls itself.
  LoadNestingGuard nesting("Field masks");
  uint64_t n = BinIoUtils::readSizeTChecked(in, 100000);
  vector<CTile> loaded;
  for (uint64_t i = 0; i < n; ++i) {
    loaded.emplace_back(he);
    loaded.back().load(in);
  }
  int32_t t = BinIoUtils::readInt32(in);
  if (t < HYBRID_BITWISE || t > MASK)
    throw runtime_error("Field::load failed: unknown field type " + to_string(t) + ".");
  bool noMask = BinIoUtils::readBool(in);
  shared_ptr<Field> loadedMask;
  if (!noMask) {
    loadedMask = make_shared<Field>(he);
    loadedMask->load(in);
  }
  tiles = std::move(loaded);
  type = static_cast<FieldType>(t);
  mask = loadedMask;
  return in.tellg() - start;
}

streamoff Field::saveToFile(const string& path) const
{
  return Saveable::writeFile(path, [this](ostream& out) { return save(out); });
}

streamoff Field::loadFromFile(const string& path)
{
  ifstream in = FileUtils::openIfstream(path, ios::binary, ios::badbit | ios::failbit);
  return load(in);
}

Field Field::createIndicator(const Field& fieldToCompare, bool inverseOptimization, ComparisonType comparison,
                             bool multByMask) const
{
  always_assert_msg(fieldToCompare.isBitWise() == this->isBitWise(), "Incompatable Field types.");
  always_assert_msg(this->isBitWise() != false, "Only hybrid-bitwise comparison is supported.");
  // For order, and for equality with inverseOptimization, fieldToCompare has to hold the flipped
  // bits of the value: 5 in four bits, 0101, is passed as 1010. The final true makes the top bit
  // count as a sign.
  CTile ind = comparison == IS_EQUAL
                  ? sqlUtils->isEqual(tiles, fieldToCompare.tiles, inverseOptimization)
                  : sqlUtils->bitwiseCompareOptimized(tiles, fieldToCompare.tiles, comparison, true);
  Field res(he, ind, mask, INDICATORS);
  if (multByMask) {
    if (!mask)
      throw runtime_error("Cannot multiply an indicator by the mask of a field that has no mask.");
    // Slots without a row are 0 in the mask, which clears their result. This product comes on top
    // of the depth that SQLUtils::indicatorDepth reports.
    res.tiles[0].multiply(mask->tiles.at(0));
  }
  return res;
}

void Field::sumWithOtherField(const Field& other)
{
  if (isBitWise() != other.isBitWise())
    throw "Two values to sum have to have the same bit type!";
  // Slot-wise addition has no carry: bits 1 and 1 would give 2, which is no longer a bit.
  if (isBitWise())
    throw BITWISE_ADDITION;
  tiles.at(0).add(other.tiles.at(0));
}

void Field::innerSum()
{
  if (isBitWise())
    throw BITWISE_ADDITION;
  tiles.at(0).innerSum();
}

void Field::multWithOtherField(const Field& other)
{
  if (isBitWise() != other.isBitWise())
    throw "Two values to mult have to have the same bit type!";
  if (isBitWise())
    throw BITWISE_MULTIPLICATION;
  tiles.at(0).multiply(other.tiles.at(0));
}

void Field::multWithOtherCipher(const CTile& c)
{
  if (isBitWise())
    throw BITWISE_MULTIPLICATION;
  tiles.at(0).multiply(c);
}

void Field::multByScalar(double x) { tiles.at(0).multiplyScalar(x); }

void Field::multByIndicator(const Field& indicator)
{
  // A copy first: the indicator may be this field itself (squaring).
  CTile ind = indicator.tiles.at(0);
  // Multiplying every tile makes this work for bitwise fields too: an indicator of 0 clears all
  // bits of the row, and 1 keeps the value.
  for (CTile& t : tiles)
    t.multiply(ind);
}

// Works on a copy and leaves this field unchanged; the copy still shares the mask.
Field Field::multByIndicatorsAndMutate(const Field& indicator) const
{
  Field res(*this);
  res.multByIndicator(indicator);
  return res;
}

void Field::multWithMaskInplace()
{
  if (!mask)
    throw runtime_error("Cannot multiply a field by its mask: the field has no mask.");
  CTile m = mask->tiles.at(0);
  for (CTile& t : tiles)
    t.multiply(m);
}

void Field::debugPrint() const
{
  for (size_t i = 0; i < tiles.size(); ++i) {
    cout << "col " << i << ":" << endl;
    cout << tiles[i];
  }
}

} // namespace ulvarix
