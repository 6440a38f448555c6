/*
 * Checks the product of an encrypted vector with a matrix packed by diagonals, for encoded and
 * encrypted matrices and for real and complex packed operands. The expected values come from plain
 * loops over the same unencrypted data. A matrix with tiles of t0 x t1 needs a vector whose first
 * tile size is t0 * t1, and the slots left over go to the last dim of both. bothVariants computes
 * a product twice, switching a global flag in between to take the other accumulation order.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/utils/InternalFlags.h"
#include "support/BackEnds.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTDiagUtils.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

// Runs on every back end; a real context has more than 16 slots, and the spare factor goes to the
// last dim.
class DiagonalMatVecTest : public testing::TestWithParam<backends::BackEnd>
{
protected:
  shared_ptr<HeContext> he = backends::context(GetParam(), 16, 4);
  TTEncoder enc{*he, NONE};
  double eps = std::max(GetParam().eps, 1e-3);
  // Slots per 16.
  int x = he->slotCount() / 16;

  // t0 * t1 has to be 16 for a tile to fill all slots, since x is the slot count divided by 16.
  // The diagonal flag is part of the shape and must be set before encoding with it.
  TTShape diagShape(int t0, int t1) const
  {
    TTShape s({t0, t1, x});
    s.setDiagonalized(true);
    return s;
  }

  // Products by both accumulation orders.
  DoubleTensor bothVariants(const CTileTensor& v, const TileTensor& m, const DoubleTensor& expected)
  {
    DoubleTensor grouped = enc.decryptDecodeDouble(v.getMatrixMultiplication(m, 0));
    // The flag is shared by the whole process, so it is set back both on the normal path and in
    // the catch block. Otherwise a throwing product would leave later tests running the other
    // order. The first product relies on the flag being true on entry.
    ulvarixInternalFlags().useGpuOptimizedMatVec = false;
    DoubleTensor tileWise;
    try {
      tileWise = enc.decryptDecodeDouble(v.getMatrixMultiplication(m, 0));
    } catch (...) {
      ulvarixInternalFlags().useGpuOptimizedMatVec = true;
      throw;
    }
    ulvarixInternalFlags().useGpuOptimizedMatVec = true;
    // Only the tile-wise result is compared here; the caller has to check the returned one.
    expectNear(tileWise, expected, eps);
    return grouped;
  }

  // Keeps products within the real back end's integer precision.
  static DoubleTensor scaled(DoubleTensor t, double factor)
  {
    t.multiplyScalar(factor);
    return t;
  }

  // Dense reference: entry c is the sum over r of m(r, c) * v(r), in the {1, cols, 1} shape that
  // the encrypted product decrypts to.
  static DoubleTensor matVec(const DoubleTensor& m, const DoubleTensor& v)
  {
    DoubleTensor res({1, m.getDimSize(1), 1});
    for (int c = 0; c < m.getDimSize(1); ++c) {
      double s = 0;
      for (int r = 0; r < m.getDimSize(0); ++r)
        s += m.at(r, c, 0) * v.at(r, 0);
      res.at(0, c, 0) = s;
    }
    return res;
  }
};

} // namespace

TEST(DiagonalMatVecShapeTest, ComputeLogicalInTile)
{
  TTShape s({1, 4});
  s.setOriginalSizes({4, 4});
  s.setDiagonalized(true);
  TTDiagUtils diag(s);
  EXPECT_EQ(diag.getNumBabySteps(), 2);
  // In each pair the first number minus the second is 3 modulo 4 (1 - 2, 2 - 3, 3 - 0, 0 - 1), so
  // the four slots hold one wrapped diagonal, starting at row 1 and not at row 0.
  const pair<int, int> expected[] = {{1, 2}, {2, 3}, {3, 0}, {0, 1}};
  for (int t1 = 0; t1 < 4; ++t1)
    EXPECT_EQ(diag.computeLogicalInTile(3, 0, 0, t1), expected[t1]);
}

TEST_P(DiagonalMatVecTest, ProductMatchesDense)
{
  struct Case {
    int t0, t1, rows, cols;
  };
  // t0 * t1 is 16 each time, to match the vector's tiles. Twenty rows spill into a second, partly
  // filled vector tile while 16 fill one exactly, and the columns always exceed t1 (6 over 4, 9
  // over 8, 3 over 1), so the result needs several tiles too.
  const Case cases[] = {{4, 4, 20, 6}, {2, 8, 16, 9}, {16, 1, 20, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.t0) + "x" + to_string(c.t1));
    DoubleTensor m = scaled(counting({c.rows, c.cols, 1}, -30), 0.01);
    DoubleTensor v = scaled(counting({c.rows, 1}, 2), 0.1);
    PTileTensor pm(*he);
    enc.encode(pm, diagShape(c.t0, c.t1), m);
    CTileTensor cm(*he);
    enc.encrypt(cm, pm);
    CTileTensor cv(*he);
    enc.encodeEncrypt(cv, TTShape({16, x}), v);
    expectNear(bothVariants(cv, pm, matVec(m, v)), matVec(m, v), eps);
    expectNear(bothVariants(cv, cm, matVec(m, v)), matVec(m, v), eps);
  }
}

TEST_P(DiagonalMatVecTest, Errors)
{
  PTileTensor pm(*he);
  enc.encode(pm, diagShape(4, 4), counting({8, 4, 1}));
  CTileTensor cv(*he);
  enc.encodeEncrypt(cv, TTShape({16, x}), counting({8, 1}));
  EXPECT_EQ(errorOf([&] { cv.getMatrixMultiplication(pm, 1); }),
            "'other' has diagonalized shape: sumDim must be 0. Instead found 1");
  // The vector's first tile size is 4 here, where the matrix calls for 4 * 4 = 16.
  CTileTensor narrow(*he);
  enc.encodeEncrypt(narrow, TTShape({4, 4 * x}), counting({8, 1}));
  EXPECT_EQ(errorOf([&] { narrow.getMatrixMultiplication(pm, 0); }),
            "Attempting to perform matrix-vector multiplication using diagonal packing: Tile size of vector's first "
            "dimension is expected to be matrix tileSize[0]*tileSize[1], 16");
  // 2 x 8 and 4 x 4 both multiply to 16, so the vector fits either; the mismatch lies in the
  // matrix shape alone.
  TTDiagUtils other(diagShape(2, 8).getWithDuplicatedDims({}));
  CTileTensor res(*he);
  EXPECT_THROW(other.computeMatrixVectorMultiplication(res, pm, cv), runtime_error);
}

// Dim 0 complex packed in both operands: a slot pairs rows r and r + T1 of each group of 2 x T1 rows, and
// the product keeps twice the real part of v x m. So the vector is packed with a negated imaginary part
// (making that real part the sum over both rows) and the matrix is halved, as the transformer layer does.
// A vector packed by the encoder instead gives the difference of the two rows' sums.
TEST_P(DiagonalMatVecTest, ComplexPackedDim0MatchesDense)
{
  struct Case {
    int t1, rows, cols;
  };
  // Rows always form whole groups of 2 * t1, so each slot has both of its rows: two groups in the
  // first and third case, one in the others.
  const Case cases[] = {{4, 16, 6}, {8, 16, 9}, {1, 4, 3}, {16, 32, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.t1) + " rows " + to_string(c.rows));
    // The matrix tile has size 1 in dim 0, so only t1 slots are taken and the spare factor is
    // larger than the fixture's x, which this one hides.
    int x = he->slotCount() / c.t1;
    DoubleTensor m = scaled(counting({c.rows, c.cols, 1}, -30), 0.01);
    DoubleTensor v = scaled(counting({c.rows, 1}, 2), 0.1);
    DoubleTensor halfM = m;
    halfM.multiplyScalar(0.5);
    TTShape ms({1, c.t1, x});
    ms.setOriginalSizes({c.rows, c.cols, 1});
    ms.getDim(0).setIsComplexPacked(true);
    ms.setDiagonalized(true);
    PTileTensor pm(*he);
    enc.encode(pm, ms, halfM);
    CTileTensor cm(*he);
    enc.encrypt(cm, pm);
    TTShape vs({c.t1, x});
    vs.setOriginalSizes({c.rows, 1});
    CTileTensor cv(*he);
    enc.encodeEncrypt(cv, vs, v);
    // The vector is encoded as real and folded after encryption, so that the real part becomes a
    // sum: with row values 2 and 3 against 5 and 7, (2 - 3i)(5 + 7i) has real part 10 + 21 = 31.
    // Without the negation it would be 10 - 21 = -11.
    TTRemapOps::compressDimensionByComplexPacking(cv, 0, true);
    DoubleTensor expected = matVec(m, v);
    expectNear(bothVariants(cv, pm, expected), expected, eps);
    expectNear(bothVariants(cv, cm, expected), expected, eps);

    vs.getDim(0).setIsComplexPacked(true);
    CTileTensor encoded(*he);
    enc.encodeEncrypt(encoded, vs, v);
    DoubleTensor difference({1, c.cols, 1});
    for (int col = 0; col < c.cols; ++col) {
      double s = 0;
      // Rows r and r + t1 get opposite signs: with t1 = 4, rows 0 to 3 and 8 to 11 are added, and
      // 4 to 7 and 12 to 15 subtracted.
      for (int r = 0; r < c.rows; ++r)
        s += (r / c.t1 % 2 == 0 ? 1 : -1) * m.at(r, col, 0) * v.at(r, 0);
      difference.at(0, col, 0) = s;
    }
    expectNear(enc.decryptDecodeDouble(encoded.getMatrixMultiplication(pm, 0)), difference, eps);
  }
}

// A vector complex packed along a later dim against a matrix that broadcasts that dim.
TEST_P(DiagonalMatVecTest, VectorPackedOnLaterDimMatchesDense)
{
  struct Case {
    int t0, t1, rows, cols, n;
  };
  // The rows fill two vector tiles in each case, 8 over 4 or 16 over 8, so the product also has to
  // sum across tiles.
  const Case cases[] = {{1, 4, 8, 6, 6}, {1, 4, 8, 5, 10}, {2, 4, 16, 4, 4}, {2, 4, 16, 3, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.t0) + "x" + to_string(c.t1) + " n " + to_string(c.n));
    int x = he->slotCount() / (c.t0 * c.t1);
    DoubleTensor m = scaled(counting({c.rows, c.cols, 1}, -30), 0.01);
    DoubleTensor v = scaled(counting({c.rows, c.n}, 2), 0.1);
    TTShape ms = shapeOf({TTDim(c.rows, c.t0), TTDim(c.cols, c.t1), TTDim(1, x, x)});
    ms.setDiagonalized(true);
    // The matrix is real, so the two parts of a slot stay apart: (a + bi) * m = am + bm i. Two
    // columns of v thus pass through one slot, with none of the halving or negation that packing
    // dim 0 needs.
    TTShape vs = shapeOf({TTDim(c.rows, c.t0 * c.t1), TTDim(c.n, x, 1, false, false, true)});
    PTileTensor pm(*he);
    enc.encode(pm, ms, m);
    CTileTensor cv(*he);
    enc.encodeEncrypt(cv, vs, v);
    DoubleTensor expected({1, c.cols, c.n});
    for (int col = 0; col < c.cols; ++col)
      for (int j = 0; j < c.n; ++j) {
        double s = 0;
        for (int r = 0; r < c.rows; ++r)
          s += m.at(r, col, 0) * v.at(r, j);
        expected.at(0, col, j) = s;
      }
    expectNear(bothVariants(cv, pm, expected), expected, eps);
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DiagonalMatVecTest, testing::ValuesIn(backends::all()), backends::nameOf);
