/*
 * Checks products and transposes of encrypted [rows, cols, batch] tensors, computed tile by tile,
 * against dense arithmetic in the clear. A test first calls use, which builds a context, an
 * encoder and an evaluator for one tile form; encrypt then packs tensors in that form, as mult
 * refuses others. Some tests look inside the evaluator, at the diagonals that describe how it
 * permutes slots and at the masks, which are cached for one chain index at a time.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/MatrixEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

// Row-major values of a [rows, cols, batch] tensor, small and distinct.
DoubleTensor matrixValues(int rows, int cols, int batch, double seed)
{
  DoubleTensor t(std::vector<int>{rows, cols, batch});
  std::vector<double> v;
  // For a positive seed fmod stays within [0, 2), so the values lie in [-1, 1): seed 1.3 starts
  // with 0.481 - 1 = -0.519.
  for (int i = 0; i < rows * cols * batch; ++i)
    v.push_back(std::fmod(seed * (i + 1) * 0.37, 2.0) - 1);
  t.init(v, false);
  return t;
}

// The product of every batch item; a's batch items repeat when it has fewer.
DoubleTensor product(const DoubleTensor& a, const DoubleTensor& b)
{
  // b sets the number of batch items in the result. With 2 items in a and 4 in b, item 3 of b
  // meets item 3 % 2 = 1 of a.
  int n = a.getDimSize(0), m = a.getDimSize(1), p = b.getDimSize(1), batches = b.getDimSize(2);
  DoubleTensor res(std::vector<int>{n, p, batches});
  std::vector<double> zeros(res.size(), 0.0);
  res.init(zeros, true);
  for (int e = 0; e < batches; ++e)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < p; ++j)
        for (int k = 0; k < m; ++k)
          res.at(i, j, e) += a.at(i, k, e % a.getDimSize(2)) * b.at(k, j, e);
  return res;
}

// One tile holds a d by d block for each of m batch items, so {2, 2} takes 2 * 2 * 2 = 8 slots.
struct Setting
{
  int d;
  int m;
};

class MatrixEvaluatorTest : public ::testing::Test
{
protected:
  // Has to run before encrypt or any use of the members, which are null until then. It may be
  // called again in the same test to change the tile form.
  void use(Setting s)
  {
    c = std::make_unique<fntest::Clear>(s.d * s.d * s.m, 20);
    enc = std::make_unique<TTEncoder>(*c->he);
    // The last argument asks for transpose support; without it transpose asserts, as operandChecks
    // shows.
    me = std::make_unique<MatrixEvaluator>(*c->he, std::vector<int>{s.d, s.d, s.m}, true);
    shape = TTShape({s.d, s.d, s.m});
  }

  CTileTensor encrypt(const DoubleTensor& t) const
  {
    CTileTensor res(*c->he);
    enc->encodeEncrypt(res, shape, t);
    return res;
  }

  // Declared first and so destroyed last, after the encoder and the evaluator that were built from
  // its context.
  std::unique_ptr<fntest::Clear> c;
  std::unique_ptr<TTEncoder> enc;
  std::unique_ptr<MatrixEvaluator> me;
  TTShape shape;
};

TEST_F(MatrixEvaluatorTest, diagonalsOfTwoByTwoBlocks)
{
  use({2, 2});
  auto indexes = [](const std::vector<MatrixEvaluator::Diagonal>& ds) {
    std::vector<int> res;
    for (const auto& d : ds)
      res.push_back(d.index);
    return res;
  };
  // Take a block row by row as slots 0 to 3. Sigma rotates row 1 by one: slot 2 takes slot 3, an
  // offset of 1, and slot 3 takes slot 2, an offset of -1. Row 0 stays at offset 0. The values of
  // a diagonal mark the target slots, hence {0, 0, 0, 1} for -1.
  EXPECT_EQ(indexes(me->getSigmaDiags()), (std::vector<int>{-1, 0, 1}));
  // Tau rotates column 1: slot 1 takes slot 3 and slot 3 takes slot 1. Modulo 4 both offsets are
  // 2, so one diagonal covers them.
  EXPECT_EQ(indexes(me->getTauDiags()), (std::vector<int>{0, 2}));
  EXPECT_EQ(indexes(me->getTransposeDiags()), (std::vector<int>{-1, 0, 1}));
  auto phi = me->getPhiPowerDiags();
  ASSERT_EQ(phi.size(), 2u);
  // The power 0 moves nothing and needs no diagonal. The power 1 swaps the columns, with offsets 1
  // and -1, the latter counted as 3 modulo 4.
  EXPECT_TRUE(phi[0].empty());
  EXPECT_EQ(indexes(phi[1]), (std::vector<int>{1, 3}));
  EXPECT_EQ(me->getSigmaDiags()[0].values, (std::vector<double>{0, 0, 0, 1}));
  // Transposing swaps slots 1 and 2, and slot 1 is the one that takes its value from an offset of
  // 1.
  EXPECT_EQ(me->getTransposeDiags()[2].values, (std::vector<double>{0, 1, 0, 0}));
}

TEST_F(MatrixEvaluatorTest, productsAgreeWithDenseProducts)
{
  struct Case
  {
    Setting s;
    std::vector<int> aSizes;
    std::vector<int> bSizes;
  };
  // In tiles, the third case is a 1 by 2 grid times a 2 by 1 grid, so two tile products are
  // summed. The fourth is 2 by 1 times 1 by 3 with two batch tiles, which gives a 2 by 3 grid for
  // each.
  std::vector<Case> cases = {
      {{2, 2}, {2, 2, 2}, {2, 2, 2}},
      {{4, 1}, {4, 4, 1}, {4, 4, 1}},
      {{4, 1}, {4, 8, 1}, {8, 4, 1}},
      {{2, 2}, {4, 2, 4}, {2, 6, 4}},
      // One batch tile in a broadcasts over b's batch tiles.
      {{2, 2}, {2, 2, 2}, {2, 2, 4}},
  };
  for (const Case& cs : cases) {
    use(cs.s);
    DoubleTensor a = matrixValues(cs.aSizes[0], cs.aSizes[1], cs.aSizes[2], 1.3);
    DoubleTensor b = matrixValues(cs.bSizes[0], cs.bSizes[1], cs.bSizes[2], 2.1);
    CTileTensor res(*c->he);
    me->mult(encrypt(a), encrypt(b), res);
    tt::expectNear(enc->decryptDecodeDouble(res), product(a, b), 1e-9);
    // sigma, phi and the element-wise product.
    EXPECT_EQ(res.getChainIndex(), c->top() - 3);
  }
}

TEST_F(MatrixEvaluatorTest, identityAndTranspose)
{
  use({4, 1});
  DoubleTensor id(std::vector<int>{4, 4, 1});
  id.init(std::vector<double>(16, 0.0), true);
  for (int i = 0; i < 4; ++i)
    id.at(i, i, 0) = 1;
  DoubleTensor b = matrixValues(4, 4, 1, 0.9);
  CTileTensor res(*c->he);
  me->mult(encrypt(id), encrypt(b), res);
  tt::expectNear(enc->decryptDecodeDouble(res), b, 1e-9);

  // Two 4 by 4 tiles, so a correct result needs each block transposed and the tiles moved from a
  // column into a row.
  DoubleTensor a = matrixValues(8, 4, 1, 1.7);
  CTileTensor t(*c->he);
  me->transpose(encrypt(a), t);
  DoubleTensor got = enc->decryptDecodeDouble(t);
  ASSERT_EQ(got.getShape(), (std::vector<int>{4, 8, 1}));
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(got.at(j, i, 0), a.at(i, j, 0), 1e-9);
  CTileTensor back(*c->he);
  me->transpose(t, back);
  tt::expectNear(enc->decryptDecodeDouble(back), a, 1e-9);
}

TEST_F(MatrixEvaluatorTest, masksAreCachedPerChainIndex)
{
  use({2, 2});
  DoubleTensor a = matrixValues(2, 2, 2, 1.1);
  CTileTensor ca = encrypt(a);
  CTileTensor res(*c->he);
  me->mult(ca, ca, res);
  // Copied, so that the masks of the first product can be compared with the cache after later
  // ones.
  auto sigma = me->getSigmaPtileCache();
  EXPECT_EQ(sigma.size(), 3u);
  EXPECT_EQ(me->getSigmaCacheChainIndex(), c->top());
  me->mult(ca, ca, res);
  for (const auto& [index, mask] : me->getSigmaPtileCache())
    EXPECT_EQ(mask, sigma.at(index)) << index;
  CTileTensor lower(*c->he);
  // Operands two levels down need masks at their own chain index. The cache is rebuilt for that
  // index, and the product checked at the end shows that the new masks are right.
  enc->encodeEncrypt(lower, shape, a, c->top() - 2);
  me->mult(lower, lower, res);
  EXPECT_EQ(me->getSigmaCacheChainIndex(), c->top() - 2);
  EXPECT_EQ(me->getTauCacheChainIndex(), c->top() - 2);
  EXPECT_NE(me->getSigmaPtileCache().at(0), sigma.at(0));
  tt::expectNear(enc->decryptDecodeDouble(res), product(a, a), 1e-9);
}

TEST_F(MatrixEvaluatorTest, operandChecks)
{
  use({2, 2});
  CTileTensor good = encrypt(matrixValues(2, 2, 2, 1));
  CTileTensor other(*c->he);
  // The same 8 slots in another tile form, so the slot count alone would not tell it apart.
  enc->encodeEncrypt(other, TTShape({1, 4, 2}), matrixValues(2, 2, 2, 1));
  CTileTensor res(*c->he);
  // Returns the text of the failed assertion, or an empty string if mult went through, in which
  // case the searches below find nothing and the checks fail.
  auto assertionOf = [&](const CTileTensor& a, const CTileTensor& b) {
    try {
      me->mult(a, b, res);
    } catch (const assert_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_NE(assertionOf(other, good).find("shape1.getTileSizes() == tileShape"), std::string::npos);
  EXPECT_NE(assertionOf(good, other).find("shape2.getTileSizes() == tileShape"), std::string::npos);
  CTileTensor tall = encrypt(matrixValues(4, 2, 2, 1));
  EXPECT_NE(assertionOf(good, tall).find("shape1.getDim(1) == shape2.getDim(0)"), std::string::npos);

  MatrixEvaluator noTranspose(*c->he, {2, 2, 2}, false);
  EXPECT_THROW(noTranspose.transpose(good, res), assert_error);
  EXPECT_THROW(MatrixEvaluator(*c->he, {2, 2}, true), assert_error);
  // Blocks have to be square; the line above covers a tile form that lacks the batch dim.
  EXPECT_THROW(MatrixEvaluator(*c->he, {2, 4, 1}, true), assert_error);
  CTileTensor batches = encrypt(matrixValues(2, 2, 4, 1));
  // 6 batch items make three tiles against the two of batches. Only a single batch tile is
  // broadcast, as in productsAgreeWithDenseProducts, so these counts cannot be matched.
  CTileTensor fewer = encrypt(matrixValues(2, 2, 6, 1));
  EXPECT_THROW(me->mult(batches, fewer, res), std::invalid_argument);
}

} // namespace
} // namespace ulvarix
