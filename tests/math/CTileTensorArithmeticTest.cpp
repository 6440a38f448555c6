/*
 * Compares arithmetic on encrypted tile tensors with the same arithmetic on dense tensors. A dense
 * tensor is encoded and encrypted under a shape, the operation runs on the tiles, and the
 * decrypted result must agree within the back end's tolerance. Shape texts are checked along with
 * the values, because they record which unused slots are unknown and which dimensions are
 * duplicated, and later operations depend on that.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "support/BackEnds.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

// Runs on every back end; the real one has more slots, which widen the last dim's tiles.
class CTileTensorArithmeticTest : public testing::TestWithParam<backends::BackEnd>
{
protected:
  // Declared first because enc and last are initialized from it.
  shared_ptr<HeContext> he = backends::context(GetParam(), 32, 8);
  TTEncoder enc{*he, NONE};
  double eps = GetParam().eps;
  // Tile size of the last dim: 8 on 32 slots.
  int last = he->slotCount() / 4;

  CTileTensor encrypt(const DoubleTensor& vals, const TTShape& shape)
  {
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shape, vals);
    return res;
  }

  PTileTensor encode(const DoubleTensor& vals, const TTShape& shape)
  {
    PTileTensor res(*he);
    enc.encode(res, shape, vals);
    return res;
  }
};

} // namespace

TEST_P(CTileTensorArithmeticTest, ElementWiseAgainstDense)
{
  // Five rows in tiles of 4 take two tiles, the second mostly empty, so unused slots take part in
  // the operations too.
  DoubleTensor a = counting({5, 6});
  DoubleTensor b = counting({5, 6}, -7);
  TTShape shape({4, last});
  CTileTensor ca = encrypt(a, shape);
  CTileTensor cb = encrypt(b, shape);
  PTileTensor pb = encode(b, shape);

  DoubleTensor sum(a), diff(a), prod(a);
  sum.elementAdd(b);
  diff.elementSub(b);
  prod.elementMultiply(b);
  expectNear(enc.decryptDecodeDouble(ca.getAdd(cb)), sum, eps);
  expectNear(enc.decryptDecodeDouble(ca.getSub(cb)), diff, eps);
  expectNear(enc.decryptDecodeDouble(ca.getMultiply(cb)), prod, eps);
  expectNear(enc.decryptDecodeDouble(ca.getAddPlain(pb)), sum, eps);
  expectNear(enc.decryptDecodeDouble(ca.getSubPlain(pb)), diff, eps);
  expectNear(enc.decryptDecodeDouble(pb.getMultiply(ca)), prod, eps);
  CTileTensor viaBase(ca);
  const TileTensor& plainAsBase = pb;
  // Called through the base class, subFrom subtracts the plaintext from its argument, giving a - b
  // and not b - a.
  plainAsBase.subFrom(viaBase);
  expectNear(enc.decryptDecodeDouble(viaBase), diff, eps);

  CTileTensor sq = ca.getSquare();
  DoubleTensor a2(a);
  a2.elementMultiply(a);
  expectNear(enc.decryptDecodeDouble(sq), a2, eps);
  // A square uses up one chain index.
  EXPECT_EQ(sq.getChainIndex(), ca.getChainIndex() - 1);
  CTileTensor neg(ca);
  neg.negate();
  DoubleTensor an(a);
  an.multiplyScalar(-1);
  expectNear(enc.decryptDecodeDouble(neg), an, eps);
}

TEST_P(CTileTensorArithmeticTest, BroadcastsFullyDuplicatedDim)
{
  // The single row is repeated in all four rows of its tile, so this one tile can be combined with
  // each of the three tiles that hold the 12 rows of m.
  TTShape dupShape = TTShape({4, last}).getWithDuplicatedDim(0);
  DoubleTensor row = counting({1, 8});
  DoubleTensor m = counting({12, 8}, 3);
  CTileTensor r = encrypt(row, dupShape);
  CTileTensor cm = encrypt(m, TTShape({4, last}));
  // Refused by the tiles, with another context (real contexts are shared per depth): the broadcast shape is
  // not kept.
  shared_ptr<HeContext> otherHe = backends::context(GetParam(), 32, 7);
  CTileTensor theirs(*otherHe);
  TTEncoder(*otherHe, NONE).encodeEncrypt(theirs, TTShape({4, last}), m);
  EXPECT_THROW(r.multiply(theirs), invalid_argument);
  EXPECT_EQ(r.getShape().toString(), "[*/4, 8/" + to_string(last) + "]");
  expectNear(enc.decryptDecodeDouble(r), row, eps);
  r.multiply(cm);
  EXPECT_EQ(r.getShape().toString(), "[12/4, 8/" + to_string(last) + "]");
  EXPECT_EQ(r.getNumUsedTiles(), 3);
  DoubleTensor expected(m);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 8; ++j)
      expected.at(i, j) *= row.at(0, j);
  expectNear(enc.decryptDecodeDouble(r), expected, eps);
  EXPECT_NEAR(r.assertIntegrity(eps), 0, eps);
}

TEST_P(CTileTensorArithmeticTest, ScalarsAndUnknowns)
{
  DoubleTensor a = counting({3, 6});
  TTShape shape({4, last});
  CTileTensor ca = encrypt(a, shape);
  // The scalar also lands in the unused slots, which then no longer hold zero, so the shape marks
  // both dimensions with ?. Passing true, as below, keeps those slots clear and the shape
  // unchanged.
  CTileTensor plus = ca.getAddScalar(2);
  EXPECT_EQ(plus.getShape().toString(), "[3?/4, 6?/" + to_string(last) + "]");
  EXPECT_EQ(ca.getShape().toString(), "[3/4, 6/" + to_string(last) + "]");
  DoubleTensor a2(a);
  a2.addScalar(2);
  expectNear(enc.decryptDecodeDouble(plus), a2, eps);
  CTileTensor kept(ca);
  kept.addScalar(2, true);
  EXPECT_EQ(kept.getShape().toString(), "[3/4, 6/" + to_string(last) + "]");
  EXPECT_NEAR(kept.assertIntegrity(eps), 0, eps);

  // Multiplying by the scalar clears the unknown slots as well, so the marks disappear; the values
  // become 2 * (a + 2).
  plus.multiplyScalar(2.0);
  EXPECT_EQ(plus.getShape().toString(), "[3/4, 6/" + to_string(last) + "]");
  EXPECT_NEAR(plus.assertIntegrity(eps), 0, eps);
  a2.multiplyScalar(2);
  expectNear(enc.decryptDecodeDouble(plus), a2, eps);

  // With nothing unknown there is nothing to mask, so no chain index may be spent.
  int ci = ca.getChainIndex();
  ca.clearUnknowns();
  EXPECT_EQ(ca.getChainIndex(), ci);
}

TEST_P(CTileTensorArithmeticTest, ShapeAndOperatorErrors)
{
  CTileTensor a = encrypt(counting({3, 6}), TTShape({4, last}));
  CTileTensor b = encrypt(counting({4, 6}), TTShape({4, last}));
  // Three rows against four fail although both fit one tile: the original sizes must agree unless
  // a dimension is duplicated.
  EXPECT_EQ(errorOf([&] { a.add(b); }),
            "Attempting action with an incompatible shape: [4/4, 6/" + to_string(last) + "]");
  CTileTensor unpacked(*he);
  EXPECT_EQ(errorOf([&] { a.add(unpacked); }), "Other has not been encoded yet");
  EXPECT_EQ(errorOf([&] { unpacked.add(a); }), "This tile tensor has not been packed");
  // Exactly one of the two operator arguments must be set; neither and both are refused.
  EXPECT_EQ(errorOf([&] { a.binaryOperation(a, ADDITIVE_ACTION_TYPE, nullptr, nullptr); }),
            "Internal error: No operator supplied. Either the method pointer or function pointer must be supplied.");
  EXPECT_EQ(errorOf([&] {
              a.binaryOperation(a, ADDITIVE_ACTION_TYPE, &CTile::addTile, [](CTile&, const Tile&) {});
            }),
            "Internal error: Both method pointer and function pointer were supplied.");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, CTileTensorArithmeticTest, testing::ValuesIn(backends::all()), backends::nameOf);

TEST(CTileTensorAutomaticBootstrapTest, AutomaticBootstrapCopiesOther)
{
  auto bsHe = sim::mockup(sim::requirement(16, 8, true, 2));
  TTEncoder bsEnc(*bsHe, NONE);
  CTileTensor a(*bsHe), b(*bsHe);
  // The operands start at different chain indexes, 5 and 2. The multiply may only read b, so
  // whatever it needs to bring the two together has to happen on a copy and leave b at 2.
  bsEnc.encodeEncrypt(a, TTShape({4, 4}), counting({4, 4}), 5);
  bsEnc.encodeEncrypt(b, TTShape({4, 4}), counting({4, 4}), 2);
  a.multiply(b);
  EXPECT_EQ(b.getChainIndex(), 2);
  DoubleTensor expected = counting({4, 4});
  expected.elementMultiply(counting({4, 4}));
  expectNear(bsEnc.decryptDecodeDouble(a), expected);
}
