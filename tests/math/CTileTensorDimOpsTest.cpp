#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class CTileTensorDimOpsTest : public testing::Test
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

  static DoubleTensor summed(DoubleTensor t, int dim)
  {
    t.sumOverDim(dim);
    return t;
  }
};

} // namespace

TEST_F(CTileTensorDimOpsTest, SumOverDimMarksTheDim)
{
  struct Case {
    vector<int> sizes;
    int dim;
    string shapeAfter;
  };
  const Case cases[] = {
      {{4, 3}, 1, "[4/4, 1?/4]"},
      {{4, 3}, 0, "[*/4, 3/4]"},
      {{11, 3}, 0, "[*/4, 3/4]"},
      {{4, 13}, 1, "[4/4, 1?/4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shapeAfter);
    DoubleTensor vals = counting(c.sizes);
    CTileTensor t = encrypt(vals, TTShape({4, 4}));
    t.sumOverDim(c.dim);
    EXPECT_EQ(t.getShape().toString(), c.shapeAfter);
    expectNear(enc.decryptDecodeDouble(t), summed(vals, c.dim));
    EXPECT_NEAR(t.assertIntegrity(1e-6), 0, 1e-6);
  }
}

TEST_F(CTileTensorDimOpsTest, SumTilesAloneAndErrors)
{
  CTileTensor t = encrypt(counting({8, 3}), TTShape({4, 4}));
  EXPECT_EQ(errorOf([&] { t.sumInTilesOverDim(0); }),
            "Dimension has external size larger than one. Sum over tiles first.");
  t.sumTilesOverDim(0);
  EXPECT_EQ(t.getShape().toString(), "[4/4, 3/4]");
  EXPECT_EQ(t.getNumUsedTiles(), 1);
  CTileTensor u = encrypt(counting({4, 3}), TTShape({4, 4}));
  u.addScalar(1);
  EXPECT_EQ(errorOf([&] { u.duplicateOverDim(1); }),
            "Operation duplicateOverDim is not applicable to a dimension with unknown values in unused slots");
  EXPECT_EQ(errorOf([&] { encrypt(counting({4, 3}), TTShape({4, 4})).duplicateOverDim(1); }),
            "Duplicate operator not allowed with original size larger than one");
}

TEST_F(CTileTensorDimOpsTest, DuplicateOverDimFillsTheTile)
{
  DoubleTensor col = counting({4, 1});
  CTileTensor t = encrypt(col, TTShape({4, 4}));
  t.duplicateOverDim(1);
  EXPECT_EQ(t.getShape().toString(), "[4/4, */4]");
  expectNear(enc.decryptDecodeDouble(t), col);
  EXPECT_NEAR(t.assertIntegrity(1e-6), 0, 1e-6);
}

TEST_F(CTileTensorDimOpsTest, MultiplyAndSumIsMatrixVector)
{
  DoubleTensor m = counting({4, 6});
  DoubleTensor v = counting({1, 6}, -2);
  CTileTensor cm = encrypt(m, TTShape({2, 8}));
  CTileTensor cv = encrypt(v, TTShape({2, 8}).getWithDuplicatedDim(0));
  DoubleTensor prod(m);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 6; ++j)
      prod.at(i, j) *= v.at(0, j);
  CTileTensor res = cm.getMultiplyAndSum(cv, 1);
  expectNear(enc.decryptDecodeDouble(res), summed(prod, 1));
  PTileTensor pv(*he);
  enc.encode(pv, TTShape({2, 8}).getWithDuplicatedDim(0), v);
  expectNear(enc.decryptDecodeDouble(pv.getMultiplyAndSum(cm, 1)), summed(prod, 1));
}

TEST_F(CTileTensorDimOpsTest, MultiplyOverDimUsesBalancedTree)
{
  DoubleTensor vals = counting({5, 3}, 1);
  CTileTensor t = encrypt(vals, TTShape({1, 16}));
  int ci = t.getChainIndex();
  t.multiplyOverDim(0);
  EXPECT_EQ(t.getChainIndex(), ci - 3);
  DoubleTensor expected({1, 3});
  for (int j = 0; j < 3; ++j) {
    double p = 1;
    for (int i = 0; i < 5; ++i)
      p *= vals.at(i, j);
    expected.at(0, j) = p;
  }
  expectNear(enc.decryptDecodeDouble(t), expected, 1e-3);
  EXPECT_EQ(errorOf([&] { encrypt(vals, TTShape({2, 8})).multiplyOverDim(0); }),
            "CTileTensor::multiplyOverDim - dim to multiply over must be of width 1");
}

TEST_F(CTileTensorDimOpsTest, DuplicateAndMaskTileZeroesUnusedSlots)
{
  CTileTensor t = encrypt(counting({3, 3}), TTShape({4, 4}));
  CTile ones(*he);
  Encoder(*he).encodeEncrypt(ones, vector<double>(16, 5.0));
  CTileTensor masked = t.duplicateAndMaskTile(ones);
  DoubleTensor fives({3, 3});
  fives.init({3, 3}, 5.0);
  expectNear(enc.decryptDecodeDouble(masked), fives);
  EXPECT_NEAR(masked.assertIntegrity(1e-6), 0, 1e-6);
}
