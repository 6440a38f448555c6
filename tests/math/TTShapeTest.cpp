/*
 * Pins down how a dimension, and a shape made of dimensions, prints itself, counts tiles and
 * unused slots, combines with another, refuses invalid use and survives saving and loading. Dims
 * are built through a short helper with plain defaults, while shapes start from tile sizes and get
 * their original sizes afterwards. Many cases sit in tables that pair an input or a deferred call
 * with its expected result. Messages are compared in full, so rewording one in the library means
 * changing it here.
 */
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/TTShape.h"

using namespace std;
using namespace ulvarix;

namespace {

// The message of what f throws, empty when nothing is thrown; a refusal must not write to the console.
template <typename F>
string errorOf(F f)
{
  // Only one stderr capture can be open at a time, so f must not start its own. What f throws must
  // derive from std::exception, or the closing call below is skipped.
  testing::internal::CaptureStderr();
  string res;
  try {
    f();
  } catch (const exception& e) {
    res = e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << res;
  return res;
}

TTDim dim(int orig, int tile, int dup = 1, bool unknown = false, bool interleaved = false,
          bool complex = false)
{
  return TTDim(orig, tile, dup, unknown, interleaved, complex);
}

} // namespace

TEST(TTDimTest, SizesAndText)
{
  struct Case {
    TTDim d;
    string text;
    int external;
    int unused;
  };
  TTDim dup3 = dim(-1, 8);
  dup3.duplicate(3);
  TTDim dupAll = dim(-1, 8);
  dupAll.duplicate(-1);
  TTDim inter = dim(5, 4, 1, false, true);
  TTDim inter3 = inter;
  inter3.setInterleavedExternalSize(3);
  // External size counts the tiles along the dim. Unused slots are tiles times tile size minus
  // slots in use: 5/4 leaves 2 * 4 - 5 = 3, and with 3 tiles forced on the interleaved dim 3 * 4 -
  // 5 = 7. Both read -1 while the original size is unset.
  const Case cases[] = {
      {dim(5, 4), "5/4", 2, 3},
      {dim(5, 4, 1, true), "5?/4", 2, 3},
      {dim(-1, 8), "-1/8", -1, -1},
      {dupAll, "*/8", 1, 0},
      {dup3, "*3/8", 1, 5},
      {inter, "5~/4", 2, 3},
      {inter3, "5~3/4", 3, 7},
      {dim(6, 4, 1, false, false, true), "6(c)/4", 1, 0},
      {dim(10, 4, 1, false, false, true), "10(c)/4", 2, 2},
      {dim(7, 1), "7", 7, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d.toString(), c.text);
    EXPECT_EQ(c.d.getExternalSize(), c.external) << c.text;
    EXPECT_EQ(c.d.getNumUnusedSlots(), c.unused) << c.text;
  }
  // In these cases a complex-packed size n takes n / 2 + 1 slots: 6 takes 4 and fills one tile, 10
  // takes 6 and leaves 2 unused in its second tile.
  EXPECT_EQ(dim(6, 4, 1, false, false, true).getOriginalSizeSlots(), 4);
  EXPECT_EQ(dim(10, 4, 1, false, false, true).getOriginalSizeSlots(), 6);
  EXPECT_EQ(dupAll.getNumDuplicated(), 8);
  TTDim inter4 = inter;
  inter4.setInterleaved(true, 4);
  EXPECT_EQ(inter4.getExternalSize(), 4);
}

// Two slots a complex value: the slot count of a huge complex-packed dim must not overflow, and a refused
// one must be described without asking for its slots again.
TEST(TTDimTest, ComplexPackedSlotsAtTheIntLimit)
{
  // The slot count is 2147483646 / 2 + 1 = 1073741824, exactly one tile. Adding 2 before halving
  // would reach 2147483648, one past the int maximum.
  TTDim huge(2147483646, 1 << 30, 1, false, false, true);
  EXPECT_EQ(huge.getOriginalSizeSlots(), 1 << 30);
  EXPECT_EQ(huge.getExternalSize(), 1);
  EXPECT_THROW(TTDim(1, 8, 1, false, false, true), std::exception);
}

TEST(TTDimTest, ValidationMessages)
{
  // The calls are deferred because many throw from the constructor, which would otherwise end the
  // test while the table is being built.
  struct Case {
    function<void()> f;
    string message;
  };
  // Some limits behind the rows: 8 copies do not fit a tile of 4, 5 interleaved values need at
  // least 2 tiles of 4, and 5/4 spans 2 tiles where 9/4 would span 3.
  const Case cases[] = {
      {[] { dim(4, 4, 1, true); }, "Cannot have unknown values: dimension sizes leave no unused slots"},
      {[] { dim(-1, 8, 2); }, "Incomplete shape must not have duplicated or unknown values"},
      {[] { dim(0, 4); }, "Original size must be a positive number (or -1 to mark an incomplete dimension)"},
      {[] { dim(3, 0); }, "Tile size must be a positive number"},
      {[] { dim(3, 6); }, "Tile size must be a power of 2"},
      {[] { dim(1, 4, 8); }, "Number of duplicated values must not exceed the size of the tile"},
      {[] { dim(2, 4, 2); }, "Cannot have duplicated values when original size is greater than 1"},
      {[] { dim(6, 4, 1, false, true, true); }, "complex-packing currently does not support the interleaved mode"},
      {[] { dim(1, 4, 4, true); }, "Cannot have unknown values: dimension duplicated values leave no unused slots "},
      {[] { TTDim d = dim(-1, 8); d.duplicate(3); d.duplicate(2); }, "Dimension already duplicated"},
      {[] { dim(-1, 8).duplicate(0); }, "Illegaul value to duplicate: 0"},
      {[] { dim(2, 8).duplicate(); }, "Dimension has size larger than 1 and cannot be duplicated"},
      {[] { dim(5, 4, 1, false, true).setInterleavedExternalSize(1); },
       "Trying to set to dim [5~/4] an external size 1 smaller than the minimum 2"},
      {[] { dim(5, 4).reduceOriginalSize(6); }, "reduceOriginalSize: cannot increase original size. In dim 5/4, newOriginalSize=6"},
      {[] { dim(5, 4).reinterpretOriginalSize(9); }, "Cannot reinterpret a dimension into a different external size"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(c.f), c.message);
  EXPECT_THROW(dim(3, 4, 1, false, false, true), assert_error);
}

TEST(TTDimTest, CompatibilityAndAdjustments)
{
  TTDim full = dim(1, 4, 4);
  TTDim three = dim(3, 4);
  EXPECT_FALSE(three.isCompatible(dim(4, 4), ADDITIVE_ACTION_TYPE));
  EXPECT_TRUE(full.isCompatible(three, ADDITIVE_ACTION_TYPE));
  EXPECT_TRUE(dim(4, 4).isCompatible(full, MULTIPLICATIVE_ACTION_TYPE));
  TTDim c1 = dim(6, 4, 1, false, false, true);
  EXPECT_TRUE(c1.isCompatible(c1, ADDITIVE_ACTION_TYPE));
  // Two complex-packed dims may be added but not multiplied. With a fully duplicated partner it is
  // the reverse: the product is accepted and the sum refused.
  EXPECT_FALSE(c1.isCompatible(c1, MULTIPLICATIVE_ACTION_TYPE));
  EXPECT_TRUE(c1.isCompatible(full, MULTIPLICATIVE_ACTION_TYPE));
  EXPECT_FALSE(c1.isCompatible(full, ADDITIVE_ACTION_TYPE));

  TTDim add = full;
  // Adding puts the duplicated value into the fourth slot, which 3/4 leaves unused, so that slot
  // becomes unknown. Multiplying gives zero times the value there, so the result below carries no
  // question mark.
  add.applyCompatibilityAdjustments(three, ADDITIVE_ACTION_TYPE);
  EXPECT_EQ(add.toString(), "3?/4");
  TTDim mul = full;
  mul.applyCompatibilityAdjustments(three, MULTIPLICATIVE_ACTION_TYPE);
  EXPECT_EQ(mul.toString(), "3/4");
}

TEST(TTDimTest, ReinterpretAndIncomplete)
{
  TTDim d = dim(8, 4);
  // Sizes 8 and 7 both span 2 tiles of 4, so this is allowed. The eighth slot keeps its old value,
  // hence the unknown mark.
  d.reinterpretOriginalSize(7);
  EXPECT_EQ(d.toString(), "7?/4");
  TTDim inter = dim(5, 4, 1, false, true);
  inter.setInterleavedExternalSize(3);
  // An external size set explicitly, here 3, outlives the original size. Without one there is
  // nothing to derive it from, and it reads -1.
  EXPECT_EQ(inter.getAsIncompleteTileSizeAndInterleaved().toString(), "-1~3/4");
  EXPECT_EQ(dim(5, 4, 1, false, true).getAsIncompleteTileSizeAndInterleaved().getExternalSize(), -1);
}

TEST(TTDimTest, GateReportsKind)
{
  TTDim inter = dim(5, 4, 1, false, true);
  EXPECT_EQ(errorOf([&] { inter.allowPacking({BASIC_TILING}, {}, "foo"); }),
            "Operation foo is not applicable to interleaved tiling");
  EXPECT_EQ(errorOf([] { dim(1, 4, 4).allowPacking({BASIC_TILING}, {}, "foo"); }),
            "Operation foo is not applicable to fully duplicated dimension");
  // Two copies in a tile of 4 are not full duplication, so the exception listed does not cover
  // them.
  EXPECT_EQ(errorOf([] { dim(1, 4, 2).allowPacking({BASIC_TILING}, {FULLY_DUPLICATED_DIM}, "foo"); }),
            "Operation foo is not applicable to custom duplicated dimension");
  EXPECT_EQ(errorOf([] { dim(3, 4, 1, true).allowPacking({BASIC_TILING}, {}, "foo"); }),
            "Operation foo is not applicable to a dimension with unknown values in unused slots");
  EXPECT_NO_THROW(dim(3, 4, 1, true).allowPacking({BASIC_TILING}, {UNKNOWN_UNUSED_SLOTS}, "foo"));
  EXPECT_THROW(dim(3, 4).allowPacking({static_cast<TTDimTilingMethod>(5)}, {}, "foo"), out_of_range);
}

TEST(TTDimTest, RecordSizesAndEquality)
{
  struct Case {
    TTDim d;
    streamoff bytes;
  };
  TTShape diag({2, 4});
  diag.setOriginalSizes({2, 4});
  diag.setDiagonalized(true);
  // A plain record takes 16 bytes, an interleaved one 4 more and a diagonalized one 8 more. Load
  // must consume exactly what save wrote, or data after it would be misread.
  const Case cases[] = {{dim(5, 4), 16}, {dim(5, 4, 1, false, true), 20}, {diag.getDim(0), 24}};
  for (const Case& c : cases) {
    stringstream ss;
    EXPECT_EQ(c.d.save(ss), c.bytes);
    TTDim back = dim(1, 1);
    EXPECT_EQ(back.load(ss), c.bytes);
    EXPECT_EQ(back, c.d);
  }
  TTDim a = dim(4, 2);
  TTDim b = a;
  // The second argument differs, 4 against 8, and equality ignores it.
  a.setDiagonalized(true, 4, 1);
  b.setDiagonalized(true, 8, 1);
  EXPECT_EQ(a, b);
}

TEST(TTShapeTest, RefusedLoadChangesNothing)
{
  TTShape saved({2, 4});
  saved.setOriginalSizes({3, 5});
  stringstream good;
  saved.save(good);
  const string bytes = good.str();
  TTShape target({8});
  target.setOriginalSizes({6});
  const TTShape before = target;
  // The target must stay unchanged even when just the last byte is missing, so load may assign
  // only after the whole read has succeeded.
  for (size_t cut : {size_t(3), bytes.size() / 2, bytes.size() - 1}) {
    istringstream in(bytes.substr(0, cut));
    EXPECT_ANY_THROW(target.load(in)) << cut;
    EXPECT_EQ(target, before) << cut;
  }
  TTDim d = dim(5, 4);
  const TTDim dimBefore = d;
  stringstream dimBytes;
  dim(7, 8).save(dimBytes);
  istringstream truncated(dimBytes.str().substr(0, 10));
  EXPECT_ANY_THROW(d.load(truncated));
  EXPECT_EQ(d, dimBefore);
}

TEST(TTDimTest, ComplexPackedSizeOneWithoutDuplicationIsAnErrorNotARecursion)
{
  // Original size 1, tile size 4, no duplication, complex packed: describing the dim asks for its slot count,
  // whose error message must not describe the dim again.
  stringstream bytes;
  // The record is written by hand because the constructor refuses this combination. Original size,
  // tile size and copies come first, then four flags.
  BinIoUtils::writeDimInt(bytes, 1);
  BinIoUtils::writeInt32(bytes, 4);
  BinIoUtils::writeInt32(bytes, 1);
  BinIoUtils::writeBool(bytes, false);
  BinIoUtils::writeBool(bytes, true);
  BinIoUtils::writeBool(bytes, false);
  BinIoUtils::writeBool(bytes, false);
  TTDim d = dim(2, 4);
  EXPECT_THROW(
      {
        d.load(bytes);
        d.toString();
      },
      runtime_error);
}

TEST(TTShapeTest, SizesAndText)
{
  TTShape s({4, 8});
  EXPECT_EQ(s.toString(), "[-1/4, -1/8]");
  EXPECT_EQ(s.getNumSlotsInTile(), 32);
  EXPECT_TRUE(s.isIncomplete());
  EXPECT_EQ(s.tileLayoutToString(), "( 4 x 8 )");
  s.setOriginalSizes({3, 16});
  EXPECT_EQ(s.toString(), "[3/4, 16/8]");
  // 3/4 takes one tile and 16/8 takes two, so 1 * 2 are used.
  EXPECT_EQ(s.getNumUsedTiles(), 2);
  EXPECT_EQ(s.getNumOriginalSlots(), 48);

  // Without dims the products are empty and come out as 1, not 0.
  TTShape empty;
  EXPECT_EQ(empty.toString(), "[]");
  EXPECT_EQ(empty.tileLayoutToString(), "(  )");
  EXPECT_EQ(empty.getNumSlotsInTile(), 1);
  EXPECT_EQ(empty.getNumUsedTiles(), 1);

  TTShape three({2, 4, 8});
  // The offset is the product of the tile sizes after the dim: 4 * 8 = 32, then 8, then 1.
  EXPECT_EQ(three.getRotateOffsetOfDim(0), 32);
  EXPECT_EQ(three.getRotateOffsetOfDim(1), 8);
  EXPECT_EQ(three.getRotateOffsetOfDim(2), 1);
  EXPECT_TRUE(TTShape({1, 1, 1024}).isBatchPacking(-1));
  EXPECT_FALSE(TTShape({2, 512}).isBatchPacking(-1));
}

TEST(TTShapeTest, StructureErrors)
{
  TTShape three({2, 4, 8});
  TTShape diag({2, 4});
  diag.setOriginalSizes({2, 4});
  diag.setDiagonalized(true);
  struct Case {
    function<void()> f;
    string message;
  };
  // Rows that would modify three or diag work on a temporary copy, since both are captured by
  // reference and used again. Sub shape bounds exclude the last: (1, 1) is empty, and (0, 1) holds
  // one of the two diagonalized dims.
  const Case cases[] = {
      {[] { TTShape({2, 4}).removeDim(0); }, "Number of dims is less than 3"},
      {[&] { TTShape(three).removeDim(5); }, "Given dim doesn't exists"},
      {[&] { three.getSubShape(1, 1); }, "Can't return an empty sub shape"},
      {[&] { diag.getSubShape(0, 1); },
       "Cannot return a subshape of a diagonalized shape with just one of the two diagonalized dimensions. first=0 last=1"},
      {[&] { TTShape(diag).addDim(TTDim(3, 1), 0); },
       "Can't add dimensions in the first or second positions of a diagonalized shape."},
      {[&] { three.getDim(3); }, "Dimension 3 does not exist for this shape"},
      {[] { TTShape({4}).setDiagonalized(true); }, "To turn on diagonlization at least two dimensions must be present"},
      {[] { TTShape({4, 2}).assertCompatible(TTShape({4, 2, 1}), ADDITIVE_ACTION_TYPE); }, "Mismatching order: 2 vs 3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(c.f), c.message);
  EXPECT_EQ(diag.toString(), "[ (d)2/2, 4/4]");
  EXPECT_TRUE(diag.getSubShape(0, 2).isDiagonalized());
  TTShape d2(diag);
  // Appending with -1 leaves the diagonalized pair in the first two positions.
  d2.addDim(TTDim(3, 1), -1);
  EXPECT_EQ(d2.getNumDims(), 3);
}

TEST(TTShapeTest, AssertOriginalSizesReportsDim)
{
  TTShape s({4, 8});
  s.setOriginalSizes({3, 5});
  // A 0 leaves that dim unchecked, so size 3 passes and only the second size is compared.
  EXPECT_NO_THROW(s.assertOriginalSizes({0, 5}));
  s.setOriginalSizes({3, 6});
  // A refusal writes nothing to the console: the message is in the exception.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  string error;
  try {
    s.assertOriginalSizes({0, 5});
  } catch (const invalid_argument& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "expected shape with original size of 5");
  EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
}

TEST(TTShapeTest, CompatibilityAndGate)
{
  TTShape a({4, 8});
  a.setOriginalSizes({3, 8});
  // The duplicated dim repeats one value across its tile of 4, so it can multiply a dim of size 3.
  TTShape b = TTShape({4, 8}).getWithDuplicatedDim(0);
  b.setOriginalSizes({1, 8});
  EXPECT_TRUE(a.isCompatible(b, MULTIPLICATIVE_ACTION_TYPE));
  TTShape c({4, 8});
  c.setOriginalSizes({4, 8});
  EXPECT_FALSE(a.isCompatible(c, ADDITIVE_ACTION_TYPE));
  EXPECT_EQ(errorOf([&] { a.assertCompatible(c, ADDITIVE_ACTION_TYPE); }), "Dimension 0 mismatches: 3/4 vs. 4/4");
  EXPECT_EQ(errorOf([&] { a.assertCompatible(c, ADDITIVE_ACTION_TYPE, "Matrix vs. vector"); }),
            "Matrix vs. vector: Dimension 0 mismatches: 3/4 vs. 4/4");
  EXPECT_EQ(errorOf([&] { b.allowDimPacking(0, {BASIC_TILING}, {}, "sumOverDim"); }),
            "Operation sumOverDim is not applicable to fully duplicated dimension");
}

TEST(TTShapeTest, SaveLoad)
{
  TTShape s({4, 8});
  s.setOriginalSizes({3, 16});
  stringstream ss;
  // The count is fixed, so a change to the saved layout shows up here.
  EXPECT_EQ(s.save(ss), 37);
  TTShape back;
  EXPECT_EQ(back.load(ss), 37);
  EXPECT_EQ(back, s);
}
