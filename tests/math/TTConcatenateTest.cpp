/*
 * Checks tile tensor concatenation against the same operation on plain arrays. Matching cases
 * encrypt two tensors, join them under encryption, decrypt and compare with a dense join. Two
 * paths matter: when the first input fills its tiles they are reused as they are, otherwise the
 * second input has to be shifted into the first one's last tile. The other tests cover unused
 * slots with unknown content and refused shapes.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class TTConcatenateTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(8, 8));
  TTEncoder enc{*he, NONE};

  CTileTensor encrypt(const DoubleTensor& vals, const TTShape& shape)
  {
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shape, vals);
    return res;
  }

  // Two-dim concatenation in the clear.
  static DoubleTensor concat(const DoubleTensor& a, const DoubleTensor& b, int dim)
  {
    vector<int> sizes = a.getShape();
    sizes[dim] += b.getDimSize(dim);
    DoubleTensor res(sizes);
    for (int i = 0; i < sizes[0]; ++i)
      for (int j = 0; j < sizes[1]; ++j) {
        // k is the position along the joined dimension. With 6 rows joined to 5, split is 6, so
        // row 8 of the result reads row 2 of b.
        int k = dim == 0 ? i : j;
        int split = a.getDimSize(dim);
        if (k < split)
          res.at(i, j) = a.at(i, j);
        else
          res.at(i, j) = dim == 0 ? b.at(i - split, j) : b.at(i, j - split);
      }
    return res;
  }
};

TTDim inter(int orig, int tile) { return TTDim(orig, tile, 1, false, true); }

} // namespace

TEST_F(TTConcatenateTest, MatchesDenseConcatenation)
{
  struct Case
  {
    string name;
    vector<int> sizesA, sizesB;
    TTShape tiles;
    int dim;
    bool interleaved;
    // Expected tile count along the joined dimension, rounded up: 6 + 5 = 11 rows in tiles of 4
    // need 3.
    int externalSize;
    bool duplicated = false;
  };
  vector<Case> cases = {
      {"aligned", {8, 1}, {8, 1}, TTShape({4, 2}), 0, false, 4},
      {"shifted", {6, 1}, {5, 1}, TTShape({4, 2}), 0, false, 3},
      {"shifted inner dim", {3, 3}, {3, 2}, TTShape({2, 4}), 1, false, 2},
      {"shifted wide", {2, 5}, {2, 6}, TTShape({2, 4}), 1, false, 3},
      {"interleaved", {6, 2}, {5, 2}, TTShape({4, 2}), 0, true, 3},
      {"shifted, duplicated other dim", {6, 1}, {5, 1}, TTShape({4, 2}), 0, false, 3, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TTShape sa = k.tiles, sb = k.tiles;
    if (k.interleaved) {
      sa = shapeOf({inter(k.sizesA[0], 4), TTDim(k.sizesA[1], 2)});
      sb = shapeOf({inter(k.sizesB[0], 4), TTDim(k.sizesB[1], 2)});
    }
    // Only the joined dimension must be free of copies, so a repeated size-1 column is allowed
    // here.
    if (k.duplicated) {
      sa = shapeOf({TTDim(k.sizesA[0], 4), TTDim(1, 2, 2)});
      sb = shapeOf({TTDim(k.sizesB[0], 4), TTDim(1, 2, 2)});
    }
    DoubleTensor va = counting(k.sizesA), vb = counting(k.sizesB, 100);
    CTileTensor a = encrypt(va, sa), b = encrypt(vb, sb);
    CTileTensor res = TTRemapOps::getConcatenate(a, b, k.dim);
    const TTDim& joined = res.getShape().getDim(k.dim);
    EXPECT_EQ(joined.getOriginalSize(), k.sizesA[k.dim] + k.sizesB[k.dim]);
    EXPECT_EQ(joined.getExternalSize(), k.externalSize);
    EXPECT_EQ(joined.isInterleaved(), k.interleaved);
    expectNear(enc.decryptDecodeDouble(res), concat(va, vb, k.dim));
  }

  // Whole tiles are reused when a fills its tiles: no chain index is spent.
  CTileTensor a8 = encrypt(counting({8, 1}), TTShape({4, 2}));
  EXPECT_EQ(TTRemapOps::getConcatenate(a8, a8, 0).getChainIndex(), a8.getChainIndex());
}

TEST_F(TTConcatenateTest, UnknownSlotsOfTheFirstAreCleared)
{
  DoubleTensor va = counting({6, 1}), vb = counting({5, 1}, 100);
  CTileTensor a = encrypt(va, TTShape({4, 2}));
  // After this, rows 6 and 7 of the two 4-row tiles can no longer be taken as zero. The first two
  // rows of b land there, so concatenation must clear them first.
  a.addScalar(1, false);
  ASSERT_TRUE(a.getShape().getDim(0).getAreUnusedSlotsUnknown());
  for (int i = 0; i < 6; ++i)
    va.at(i, 0) += 1;
  CTileTensor b = encrypt(vb, TTShape({4, 2}));
  // Adding zero keeps b's values but marks its unused slots as unknown, which the aligned check at
  // the end relies on.
  b.addScalar(0, false);
  CTileTensor res = TTRemapOps::getConcatenate(a, b, 0);
  expectNear(enc.decryptDecodeDouble(res), concat(va, vb, 0));
  // The flag is gone although b carried it too, so this path clears the unused slots of both
  // inputs.
  EXPECT_FALSE(res.getShape().getDim(0).getAreUnusedSlotsUnknown());

  // The aligned path keeps the second input's flag.
  CTileTensor full = encrypt(counting({8, 1}), TTShape({4, 2}));
  EXPECT_TRUE(TTRemapOps::getConcatenate(full, b, 0).getShape().getDim(0).getAreUnusedSlotsUnknown());
}

TEST_F(TTConcatenateTest, RejectsIncompatibleShapes)
{
  TTShape base = shapeOf({TTDim(4, 4), TTDim(2, 2)});
  struct Case
  {
    TTShape a, b;
    int dim;
    string error;
  };
  // The tile size case still has 8 slots per tile, 2 by 4 instead of 4 by 2: equal capacity is not
  // enough, each dimension has to match.
  vector<Case> cases = {
      {base, shapeOf({TTDim(4, 4), TTDim(2, 2), TTDim(1, 1)}), 0,
       "Cannot concatenate, shapes have different number of dimensions"},
      {base, base, 3, "Cannot concatenate, dimension 3 does not exist in shape"},
      {shapeOf({TTDim(1, 4, 4), TTDim(2, 2)}), base, 0,
       "Cannot concatenate, concatenation dimension cannot be duplicated"},
      {base, shapeOf({TTDim(4, 2), TTDim(2, 4)}), 0, "Cannot concatenate, shapes do not have the same tile size"},
      {base, shapeOf({TTDim(4, 4), TTDim(1, 2)}), 0, "Cannot concatenate, shapes are not compatible"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(errorOf([&] { TTRemapOps::validateConcatenateShapes(k.a, k.b, k.dim); }), k.error);

  // Its shape equals a's, so the missing content is the only reason to refuse it.
  CTileTensor unpacked(*he, base);
  CTileTensor a = encrypt(counting({4, 2}), base);
  EXPECT_EQ(errorOf([&] { TTRemapOps::getConcatenate(a, unpacked, 0); }), "This tile tensor has not been packed");
}
