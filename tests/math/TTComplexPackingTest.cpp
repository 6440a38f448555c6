/*
 * Checks operations that keep two real values in one complex slot, and operations that reshape
 * dimensions across tiles. The first group of tests packs, unpacks, concatenates, merges and
 * splits on a mockup context, decrypting after each remap and comparing with element positions
 * worked out by hand. The parameterized group repeats scalar, refresh, chain index and resize
 * operations on the listed back ends, with a tolerance taken from each back end.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"
#include "math/TileTensorTestUtils.h"
#include "support/BackEnds.h"
#include "hebase/Encoder.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class TTComplexPackingTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(16, 8));
  TTEncoder enc{*he, NONE};

  CTileTensor encrypt(const DoubleTensor& vals, const TTShape& shape)
  {
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shape, vals);
    return res;
  }

  // The tensor is taken by value, so scaling it leaves the caller's data unchanged for later
  // comparisons.
  static DoubleTensor scaled(DoubleTensor t, double f)
  {
    for (int i = 0; i < t.size(); ++i)
      t.data()[i] *= f;
    return t;
  }
};

} // namespace

TEST_F(TTComplexPackingTest, PackAndUnpackTiles)
{
  TTShape shape = shapeOf({TTDim(12, 4), TTDim(4, 4)});
  DoubleTensor vals = counting({12, 4});
  struct Case
  {
    bool negate, halve;
    double evenFactor, oddFactor;
  };
  // Negating while packing flips the sign of the odd tiles only. Skipping the halving while
  // unpacking returns every element doubled, so the caller has to account for that factor.
  for (const Case& k : vector<Case>{{false, true, 1, 1}, {true, true, 1, -1}, {false, false, 2, 2}}) {
    CTileTensor t = encrypt(vals, shape);
    TTRemapOps::compressDimensionByComplexPacking(t, 0, k.negate);
    // The 12 rows fill 3 tiles of 4, which pair up into 2, the last one having no partner.
    EXPECT_EQ(t.getShape().getDim(0).getExternalSize(), 2);
    EXPECT_TRUE(t.getShape().getDim(0).getIsComplexPacked());
    TTRemapOps::uncompressComplexPackedDimension(t, 0, k.halve);
    EXPECT_EQ(t.getShape(), shape);
    DoubleTensor expected = vals;
    // Rows 4..7 are the odd tile along dim 0.
    for (int i = 0; i < 12; ++i)
      for (int j = 0; j < 4; ++j)
        expected.at(i, j) *= (i / 4) % 2 == 1 ? k.oddFactor : k.evenFactor;
    expectNear(enc.decryptDecodeDouble(t), expected);
  }

  CTileTensor t = encrypt(vals, shape);
  TTRemapOps::compressDimensionByComplexPacking(t, 0);
  // Only one dimension can be complex packed at a time, so dimension 1 is refused while dimension
  // 0 still is.
  EXPECT_EQ(errorOf([&] { TTRemapOps::compressDimensionByComplexPacking(t, 1); }),
            "compressDimensionByComplexPacking() failed: The tileTensor to be compressed is already complex packed in "
            "dimension 0");
  CTileTensor plain = encrypt(vals, shape);
  EXPECT_EQ(errorOf([&] { TTRemapOps::uncompressComplexPackedDimension(plain, 1); }),
            "uncompressComplexPackedDimension() failed: dimension 1 is not complex packed");
}

TEST_F(TTComplexPackingTest, ConcatenateAndDeconcatenate)
{
  TTShape shape = shapeOf({TTDim(1, 1), TTDim(16, 16)});
  DoubleTensor va = counting({1, 16}), vb = counting({1, 16}, -40);
  CTileTensor a = encrypt(va, shape);
  CTileTensor b = encrypt(vb, shape);
  // The result replaces a, with both inputs sharing one tile, so the original a is available again
  // only by deconcatenating.
  TTRemapOps::concatenateUsingComplexPacking(a, b, 0);
  EXPECT_EQ(a.getShape().getDim(0).getOriginalSize(), 2);
  EXPECT_TRUE(a.getShape().getDim(0).getIsComplexPacked());
  EXPECT_EQ(a.getNumUsedTiles(), 1);
  CTileTensor second(*he);
  // With halving on, both inputs come back at their original scale, the first in a and the second
  // in the output argument.
  TTRemapOps::deconcatenateUsingComplexPacking(a, second, 0, true);
  expectNear(enc.decryptDecodeDouble(a), va);
  expectNear(enc.decryptDecodeDouble(second), vb);

  CTileTensor c = encrypt(va, shape), d = encrypt(vb, shape);
  TTRemapOps::concatenateUsingComplexPacking(c, d, 0);
  // Without halving the recovered values are twice the originals.
  TTRemapOps::deconcatenateUsingComplexPacking(c, d, 0, false);
  expectNear(enc.decryptDecodeDouble(c), scaled(va, 2));

  TTShape three = shapeOf({TTDim(3, 1), TTDim(16, 16)});
  CTileTensor x = encrypt(counting({3, 16}), three);
  // The copy has the same shape as x, so the refusal below cannot come from the check for unequal
  // shapes.
  CTileTensor y = x;
  EXPECT_NE(errorOf([&] { TTRemapOps::concatenateUsingComplexPacking(x, y, 0); }), "");
  // A refused concatenation must leave its first argument usable, although a successful one
  // overwrites it.
  expectNear(enc.decryptDecodeDouble(x), counting({3, 16}));
  EXPECT_EQ(errorOf([&] { TTRemapOps::concatenateUsingComplexPacking(x, encrypt(va, shape), 0); }),
            "concatenateUsingComplexPacking() failed: shape1 and shape2 are not equal");
  EXPECT_EQ(errorOf([&] { TTRemapOps::deconcatenateUsingComplexPacking(x, y, 0, true); }),
            "deconcatenateUsingComplexPacking() failed: The given dimension is not complex packed");
}

TEST_F(TTComplexPackingTest, MergeAndSplitDims)
{
  // dst [8/4], src [3/4]: merged index s * 8 + d.
  DoubleTensor vals = counting({8, 3});
  CTileTensor m = encrypt(vals, shapeOf({TTDim(8, 4), TTDim(3, 4)}));
  // The source index becomes the slow part of the merged one, so the element at d = 5, s = 2 moves
  // to row 2 * 8 + 5 = 21. The 24 rows over tiles of 4 need 6 tiles.
  TTRemapOps::specialMergeDimensions(m, 1, 0);
  const TTShape& ms = m.getShape();
  EXPECT_EQ(ms.getDim(0).getOriginalSize(), 24);
  EXPECT_EQ(ms.getDim(0).getExternalSize(), 6);
  // The emptied source dimension may hold leftovers in its unused slots, so they are flagged as
  // unknown rather than assumed zero.
  EXPECT_TRUE(ms.getDim(1).getAreUnusedSlotsUnknown());
  DoubleTensor merged = enc.decryptDecodeDouble(m);
  for (int s = 0; s < 3; ++s)
    for (int d = 0; d < 8; ++d)
      EXPECT_NEAR(merged.at(s * 8 + d, 0), vals.at(d, s), 1e-9);
  // Here the source is 0 and the destination 1, the order that is not accepted.
  EXPECT_EQ(errorOf([&] { TTRemapOps::specialMergeDimensions(m, 0, 1); }),
            "Currently only dstDimInd<srcDimInd allowed");
  CTileTensor interleaved = encrypt(vals, shapeOf({TTDim(8, 4, 1, false, true), TTDim(3, 4)}));
  EXPECT_THROW(TTRemapOps::specialMergeDimensions(interleaved, 1, 0), invalid_argument);

  // src [16/4], dst [1/4]: the four tiles meet in one.
  DoubleTensor col = counting({16, 1});
  CTileTensor s = encrypt(col, shapeOf({TTDim(16, 4), TTDim(1, 4)}));
  // Tile i along the source becomes column i of the destination, so row 9, which is slot 1 of tile
  // 2, ends at (1, 2).
  TTRemapOps::splitDimensionExcessLogical(s, 0, 1);
  EXPECT_EQ(s.getNumUsedTiles(), 1);
  DoubleTensor split = enc.decryptDecodeDouble(s);
  ASSERT_EQ(split.getShape(), (vector<int>{4, 4}));
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(split.at(j, i), col.at(i * 4 + j, 0), 1e-9);

  DoubleTensor row = counting({48, 1});
  CTileTensor t = encrypt(row, shapeOf({TTDim(48, 16), TTDim(1, 1)}));
  // Each tile of 16 stays whole and the tile number becomes the new leading dimension. Row 37 is 2
  // * 16 + 5, so it is read at (2, 5).
  TTRemapOps::splitDimensionTile(t, 0, {3, 16}, {1, 16});
  EXPECT_EQ(t.getShape(), shapeOf({TTDim(3, 1), TTDim(16, 16), TTDim(1, 1)}));
  DoubleTensor res = enc.decryptDecodeDouble(t);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 16; ++b)
      EXPECT_NEAR(res.at(a, b, 0), row.at(a * 16 + b, 0), 1e-9);
  CTileTensor u = encrypt(row, shapeOf({TTDim(48, 16), TTDim(1, 1)}));
  // The second tile size, 8, differs from the second logical size, 16, and only the first
  // dimension may differ in this way.
  EXPECT_EQ(errorOf([&] { TTRemapOps::splitDimensionTile(u, 0, {3, 16}, {2, 8}); }),
            "New tile shape must equal new logical shape for all but first dimension");
  // 4 * 16 is 64, which does not match the 48 elements of the dimension.
  EXPECT_NE(errorOf([&] { TTRemapOps::splitDimensionTile(u, 0, {4, 16}, {1, 16}); })
                .find("Cannot split this dimension to logical sizes "),
            string::npos);
  // A single size would split nothing, and it is refused by an assertion.
  EXPECT_THROW(TTRemapOps::splitDimensionTile(u, 0, {48}, {16}), assert_error);
}

namespace {

// Complex-packed tensors on every back end: each slot of dim 0 carries two elements.
class ComplexPackedBackEndTest : public testing::TestWithParam<backends::BackEnd>
{
protected:
  shared_ptr<HeContext> he = backends::context(GetParam(), 16, 6);
  TTEncoder enc{*he, NONE};
  double eps = GetParam().eps;

  // Rows n over tiles of 4, packed in pairs of runs of 4; some slots hold only a real half when n
  // is not a multiple of 8.
  CTileTensor packed(const DoubleTensor& vals, int chainIndex = -1)
  {
    // The second tile size takes the slots left over from the first, so a tile fills the
    // ciphertext whatever slot count the back end provides.
    TTShape shape({4, he->slotCount() / 4});
    shape.getDim(0).setIsComplexPacked(true);
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shape, vals, chainIndex);
    return res;
  }

  static DoubleTensor values(int rows)
  {
    DoubleTensor v = counting({rows, 3});
    v.multiplyScalar(0.1);
    return v;
  }
};

} // namespace

TEST_P(ComplexPackedBackEndTest, ScalarsReencryptionAndChainIndexKeepBothHalves)
{
  // 16 rows fill both halves of every used row slot. 10 rows leave 2 slots with only a real half
  // and 12 rows leave 4.
  for (int rows : {16, 10, 12}) {
    SCOPED_TRACE(rows);
    DoubleTensor v = values(rows);
    int top = he->getTopChainIndex();

    // Starting two below the top makes the refresh visible, since the index has to rise.
    CTileTensor c = packed(v, top - 2);
    c.reEncrypt();
    EXPECT_EQ(c.getChainIndex(), top);
    expectNear(enc.decryptDecodeDouble(c), v, eps);

    c = packed(v, top - 2);
    // The target is above the index used for encryption, so this covers moving up by one and not
    // only down.
    c.adjustChainIndex(top - 1);
    EXPECT_EQ(c.getChainIndex(), top - 1);
    expectNear(enc.decryptDecodeDouble(c), v, eps);

    c = packed(v);
    c.addScalar(0.5);
    DoubleTensor plus(v);
    plus.addScalar(0.5);
    expectNear(enc.decryptDecodeDouble(c), plus, eps);
    // With every imaginary half in use the scalar goes into every slot and unused slots become unknown;
    // otherwise it goes through a mask, as the empty imaginary halves of used slots cannot be marked.
    bool halvesFull = rows % 8 == 0;
    EXPECT_EQ(c.getShape().containsUnknownUnusedSlots(), halvesFull);

    // Clearing unknowns zeroes the unused halves too: summing both halves of every slot of every
    // tile gives the sum of the elements, with nothing from unused slots.
    c.clearUnknowns();
    EXPECT_FALSE(c.getShape().containsUnknownUnusedSlots());
    // Clearing costs one level only when the scalar reached unused slots. For 10 and 12 rows
    // nothing is unknown, so the index stays at the top.
    EXPECT_EQ(c.getChainIndex(), halvesFull ? top - 1 : top);
    expectNear(enc.decryptDecodeDouble(c), plus, eps);
    double slotSum = 0;
    for (int i = 0; i < c.getNumUsedTiles(); ++i)
      for (complex<double> z : Encoder(*he).decryptDecodeComplex(c.getTileByFlatIndex(i)))
        slotSum += z.real() + z.imag();
    double elementSum = 0;
    for (double x : plus.getFlattened(true))
      elementSum += x;
    // The tolerance is wider because the small errors of all the slots add up in the sum.
    EXPECT_NEAR(slotSum, elementSum, 10 * eps);

    c = packed(v);
    c.multiplyScalar(0.5);
    DoubleTensor half(v);
    half.multiplyScalar(0.5);
    expectNear(enc.decryptDecodeDouble(c), half, eps);
  }
}

// GoogleTest applies this to the whole suite, so the parameterized test defined below it also runs
// on each back end.
INSTANTIATE_TEST_SUITE_P(BackEnds, ComplexPackedBackEndTest, testing::ValuesIn(backends::all()), backends::nameOf);

TEST_P(ComplexPackedBackEndTest, ResizedDimKeepsOneChainIndex)
{
  int ci = he->getTopChainIndex() - 2;
  CTileTensor c(*he);
  enc.encodeEncrypt(c, TTShape({4, he->slotCount() / 4}), values(4), ci);
  // Growing from 4 rows to 12 turns one tile into three. The two added tiles must match the index
  // of the first, which was encrypted below the top.
  c.resizeOriginalDim(0, 12);
  ASSERT_EQ(c.getShape().getDim(0).getExternalSize(), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(c.getTileByFlatIndex(i).getChainIndex(), ci) << "tile " << i;
  DoubleTensor expected({12, 3});
  DoubleTensor v = values(4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j)
      expected.at(i, j) = v.at(i, j);
  // The addition runs over the added tiles as well, so it shows they can be computed with and not
  // only inspected.
  c.add(c);
  expected.multiplyScalar(2);
  expectNear(enc.decryptDecodeDouble(c), expected, eps);
}
