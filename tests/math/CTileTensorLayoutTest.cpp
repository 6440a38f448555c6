/*
 * Checks changes to how an encrypted tile tensor is laid out: merging, reordering, adding,
 * resizing, slicing and joining dimensions. Several of these only relabel the shape or move whole
 * tiles, so they are refused where slots would have to move inside a tile, and the error cases
 * mark those limits. Where a tile keeps values the new shape no longer covers, the shape has to
 * show them as unknown until they are cleared. The base fixture uses a mockup with 8 slots, and
 * the derived one runs its layouts on every back end.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "support/BackEnds.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class CTileTensorLayoutTest : public testing::Test
{
protected:
  shared_ptr<HeContext> he = sim::mockup(sim::requirement(8));
  TTEncoder enc{*he, NONE};
  double eps = 1e-6;
  // Slots per 8; the real back end widens the last dim's tiles by it.
  int x = 1;

  CTileTensorLayoutTest() = default;
  // The context is moved into he first; the initializers after it read the member he, so the
  // declaration order of the members matters.
  CTileTensorLayoutTest(shared_ptr<HeContext> context, double precision)
      : he(std::move(context)), enc(*he, NONE), eps(precision), x(he->slotCount() / 8)
  {}

  // A shape text whose last tile size, 2 on 8 slots, is written L.
  string withLast(string text) const
  {
    size_t at = text.rfind("/L]");
    return text.replace(at, 3, "/" + to_string(2 * x) + "]");
  }

  CTileTensor encrypt(const DoubleTensor& vals, const TTShape& shape, int chainIndex = -1)
  {
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shape, vals, chainIndex);
    return res;
  }
};

// The layouts with a last dim of tile size 2, on every back end.
class CTileTensorLayoutOnBackEndTest : public CTileTensorLayoutTest,
                                       public testing::WithParamInterface<backends::BackEnd>
{
protected:
  CTileTensorLayoutOnBackEndTest() : CTileTensorLayoutTest(backends::context(GetParam(), 8, 2), GetParam().eps) {}
};

} // namespace

TEST_F(CTileTensorLayoutTest, Flatten)
{
  CTileTensor plain = encrypt(counting({1, 1, 5}), TTShape({2, 4, 1}));
  // Tile sizes multiply, 2 * 4 = 8, while the dimension of size 5 keeps tile size 1.
  plain.flatten(0, 2);
  EXPECT_EQ(plain.getShape().toString(), "[1/8, 5]");
  expectNear(enc.decryptDecodeDouble(plain), counting({1, 5}));

  CTileTensor dup = encrypt(counting({1, 1, 3}), TTShape({2, 4, 1}).getWithDuplicatedDims({0, 1}));
  EXPECT_EQ(dup.getFlatten(0, 2).getShape().toString(), "[*/8, 3]");
  // With only one of the two dimensions duplicated, the merged one is neither fully repeated nor
  // zero outside its value, so it becomes 1?.
  CTileTensor mixed = encrypt(counting({1, 1, 3}), TTShape({2, 4, 1}).getWithDuplicatedDims({0}));
  EXPECT_EQ(mixed.getFlatten(0, 2).getShape().toString(), "[1?/8, 3]");
  EXPECT_EQ(errorOf([&] { mixed.flatten(1, 1); }), "In flatten, startDim must be < endDim");
  CTileTensor wide = encrypt(counting({2, 1, 3}), TTShape({2, 4, 1}));
  EXPECT_EQ(errorOf([&] { wide.flatten(0, 2); }), "The flattened dimensions must all be of original size 1");

  CTileTensor full = encrypt(counting({5, 2, 1}), TTShape({4, 2, 1}));
  full.flattenFullDims(0, 2);
  EXPECT_EQ(full.getShape().toString(), "[10/8, 1]");
  EXPECT_EQ(full.getNumUsedTiles(), 2);
  // Merging keeps every slot: dim 1 was fastest inside the tile, so element (i, j) becomes 2i + j.
  DoubleTensor row = enc.decryptDecodeDouble(full);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_NEAR(row.at(2 * i + j, 0), counting({5, 2, 1}).at(i, j, 0), 1e-9);
}

TEST_P(CTileTensorLayoutOnBackEndTest, ReorderDims)
{
  DoubleTensor vals = counting({4, 3, 2});
  CTileTensor t = encrypt(vals, TTShape({1, 4, 2 * x}));
  // A dimension of tile size 1 changes place, so whole tiles are reordered and no slot moves.
  // Swapping dimensions 1 and 2, both wider, would change the order inside the tiles and is
  // refused below.
  t.reorderDims({1, 0, 2});
  DoubleTensor expected(vals);
  expected.reorderDims({1, 0, 2});
  expectNear(enc.decryptDecodeDouble(t), expected, eps);
  EXPECT_EQ(t.getShape().getExternalSizes(), (vector<int>{1, 4, 1}));
  CTileTensor u = encrypt(vals, TTShape({1, 4, 2 * x}));
  EXPECT_EQ(errorOf([&] { u.reorderDims({0, 2, 1}); }),
            "The relative order of dimensions with tile size > 1 is not the same as in dimOrder.");
  EXPECT_EQ(errorOf([&] { u.reorderDims({0, 1}); }), "dimOrder size doesn't match number of dims.");
}

TEST_P(CTileTensorLayoutOnBackEndTest, TrivialDimsAndResize)
{
  CTileTensor t = encrypt(counting({7, 2}), TTShape({4, 2 * x}));
  t.addDim(1);
  EXPECT_EQ(t.getShape().toString(), withLast("[7/4, 1, 2/L]"));
  t.removeDim(1);
  EXPECT_EQ(t.getShape().toString(), withLast("[7/4, 2/L]"));
  EXPECT_EQ(errorOf([&] { t.removeDim(1); }), "Cannot remove dimension: it must have original size 1 and tile size 1.");

  CTileTensor shrink(t);
  // One tile remains and its fourth slot still holds row 3, hence 3?.
  shrink.resizeOriginalDim(0, 3);
  EXPECT_EQ(shrink.getShape().toString(), withLast("[3?/4, 2/L]"));
  EXPECT_EQ(shrink.getNumUsedTiles(), 1);
  CTileTensor grow(t);
  // 13 rows need four tiles, two more than before, and the new rows must read as a dense resize
  // gives them.
  grow.resizeOriginalDim(0, 13);
  EXPECT_EQ(grow.getNumUsedTiles(), 4);
  DoubleTensor expected = counting({7, 2});
  expected.resizeDim(0, 13);
  expectNear(enc.decryptDecodeDouble(grow), expected, eps);
  EXPECT_EQ(errorOf([&] { grow.resizeOriginalDim(0, 0); }), "Size cannot be non-positive when resizing.");

  CTileTensor col = encrypt(counting({1, 2}), TTShape({4, 2 * x}));
  // One row lies within a single tile, where interleaved and consecutive order are the same, so
  // the flag can be set without moving data; t spans two tiles and is refused.
  col.setDimInterleaved(0, true);
  EXPECT_EQ(col.getShape().toString(), withLast("[1~/4, 2/L]"));
  EXPECT_EQ(errorOf([&] { t.setDimInterleaved(0, true); }), "setDimInterleaved - dim tile size must be 1.");
}

TEST_P(CTileTensorLayoutOnBackEndTest, Slices)
{
  DoubleTensor vals = counting({10, 2});
  CTileTensor t = encrypt(vals, TTShape({4, 2 * x}));
  struct Case {
    int start, depth;
    const char* shape;
  };
  // Rows 8 and 9 are the tensor's last, so the slots after them were already zero and stay known.
  // Rows 4 to 6 leave row 7 behind in their tile, which makes the size 3?.
  const Case cases[] = {{4, 4, "[4/4, 2/L]"}, {8, 2, "[2/4, 2/L]"}, {4, 3, "[3?/4, 2/L]"}};
  for (const Case& c : cases) {
    CTileTensor s = t.getSlice(0, c.start, c.depth);
    EXPECT_EQ(s.getShape().toString(), withLast(c.shape));
    expectNear(enc.decryptDecodeDouble(s), vals.getSlice(0, c.start, c.depth), eps);
  }
  EXPECT_EQ(errorOf([&] { t.getSlice(0, 2, 4); }),
            "getSlice: for a non-interleaved dimension, startIndex 2 must be a multiple of the current "
            "dimension's tile size");
  EXPECT_EQ(errorOf([&] { t.getSlice(0, 0, 0); }), "Slice depth must be positive. Received: 0");
  EXPECT_EQ(errorOf([&] { t.getSlice(0, 10, 1); }), "getSlice: Invalid startIndex 10");
  EXPECT_EQ(t.getSlice(-1, 0, 1).getShape().toString(), withLast("[10/4, 1?/L]"));

  CTileTensor inter = encrypt(vals, shapeOf({TTDim(-1, 4, 1, false, true), TTDim(-1, 2 * x)}));
  // An interleaved dimension may be cut at a start that its tile size does not divide, such as row
  // 5 or 6 with tiles of 4. The slice keeps the spread over three tiles (~3), although five rows
  // would fit in two.
  CTileTensor is = inter.getSlice(0, 4, 5);
  EXPECT_EQ(is.getShape().toString(), withLast("[5?~3/4, 2/L]"));
  expectNear(enc.decryptDecodeDouble(is), vals.getSlice(0, 4, 5), eps);
}

TEST_P(CTileTensorLayoutOnBackEndTest, Combine)
{
  vector<CTileTensor> parts;
  for (int i = 0; i < 3; ++i)
    parts.push_back(encrypt(counting({4, 2}, 10 * i), TTShape({4, 2 * x})));
  CTileTensor joined = CTileTensor::combineAlongDim(parts, 0);
  EXPECT_EQ(joined.getShape().toString(), withLast("[12/4, 2/L]"));
  DoubleTensor expected({12, 2});
  for (int i = 0; i < 3; ++i)
    expected.putSlice(0, 4 * i, counting({4, 2}, 10 * i));
  expectNear(enc.decryptDecodeDouble(joined), expected, eps);

  // Joining places tiles one after another, so an unused fourth row would leave a gap in the
  // middle.
  vector<CTileTensor> partial{encrypt(counting({3, 2}), TTShape({4, 2 * x}))};
  EXPECT_EQ(errorOf([&] { CTileTensor::combineAlongDim(partial, 0); }),
            "Combining along a dimension with unused slots is not supported");
  vector<CTileTensor> mixedCi{parts[0], encrypt(counting({4, 2}), TTShape({4, 2 * x}), 1)};
  EXPECT_EQ(errorOf([&] { CTileTensor::combineAlongDim(mixedCi, 0); }),
            "CTileTensors with different chain indexes are given. Can not combine");

  // The nesting of the vectors becomes three leading dimensions of tile size 1, with sizes 2, 1
  // and 3, so the inner lengths must be equal.
  CTileTensor stacked = CTileTensor::combine({{{parts[0], parts[1], parts[2]}}, {{parts[2], parts[1], parts[0]}}});
  EXPECT_EQ(stacked.getShape().toString(), withLast("[2, 1, 3, 4/4, 2/L]"));
  EXPECT_EQ(stacked.getNumUsedTiles(), 6);
  EXPECT_EQ(errorOf([&] { CTileTensor::combine({{{parts[0]}}, {}}); }),
            "The given vector does not represent a 3D tensor: cts[1].size() = 0, while cts[0].size() = 1");
}

TEST_P(CTileTensorLayoutOnBackEndTest, ShrunkElementsStayInUnknownSlotsUntilCleared)
{
  // The dropped elements stay in the unknown slots, where a square meets them; cleared first, the square holds
  // only the kept values.
  const double large = 0.9 * he->getMaxAllowedValues().at(0);
  DoubleTensor vals = counting({2, 2 * x});
  // The kept row stays between 0.5 and 1, so its squares are small, while the dropped value lies
  // near the largest one allowed.
  for (int j = 0; j < 2 * x; ++j)
    vals.at(0, j) = 0.5 + j / (4.0 * x);
  vals.at(1, 0) = large;
  CTileTensor shrunk = encrypt(vals, TTShape({4, 2 * x}), 2);
  shrunk.resizeOriginalDim(0, 1);
  EXPECT_TRUE(shrunk.getShape().getDim(0).getAreUnusedSlotsUnknown());
  // Clearing has to come before the square; afterwards the large value would already have been
  // squared along with the kept ones. Chain index 2 at encryption leaves room for both steps.
  shrunk.clearUnknowns();
  shrunk.square();
  DoubleTensor expected = counting({1, 2 * x});
  for (int j = 0; j < 2 * x; ++j)
    expected.at(0, j) = vals.at(0, j) * vals.at(0, j);
  expectNear(enc.decryptDecodeDouble(shrunk), expected, eps);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, CTileTensorLayoutOnBackEndTest, testing::ValuesIn(backends::all()),
                         backends::nameOf);
