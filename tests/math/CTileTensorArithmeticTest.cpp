#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class CTileTensorArithmeticTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(32, 8));
  TTEncoder enc{*he, NONE};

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

TEST_F(CTileTensorArithmeticTest, ElementWiseAgainstDense)
{
  DoubleTensor a = counting({5, 6});
  DoubleTensor b = counting({5, 6}, -7);
  TTShape shape({4, 8});
  CTileTensor ca = encrypt(a, shape);
  CTileTensor cb = encrypt(b, shape);
  PTileTensor pb = encode(b, shape);

  DoubleTensor sum(a), diff(a), prod(a);
  sum.elementAdd(b);
  diff.elementSub(b);
  prod.elementMultiply(b);
  expectNear(enc.decryptDecodeDouble(ca.getAdd(cb)), sum);
  expectNear(enc.decryptDecodeDouble(ca.getSub(cb)), diff);
  expectNear(enc.decryptDecodeDouble(ca.getMultiply(cb)), prod);
  expectNear(enc.decryptDecodeDouble(ca.getAddPlain(pb)), sum);
  expectNear(enc.decryptDecodeDouble(ca.getSubPlain(pb)), diff);
  expectNear(enc.decryptDecodeDouble(pb.getMultiply(ca)), prod);
  CTileTensor viaBase(ca);
  const TileTensor& plainAsBase = pb;
  plainAsBase.subFrom(viaBase);
  expectNear(enc.decryptDecodeDouble(viaBase), diff);

  CTileTensor sq = ca.getSquare();
  DoubleTensor a2(a);
  a2.elementMultiply(a);
  expectNear(enc.decryptDecodeDouble(sq), a2);
  EXPECT_EQ(sq.getChainIndex(), ca.getChainIndex() - 1);
  CTileTensor neg(ca);
  neg.negate();
  DoubleTensor an(a);
  an.multiplyScalar(-1);
  expectNear(enc.decryptDecodeDouble(neg), an);
}

TEST_F(CTileTensorArithmeticTest, BroadcastsFullyDuplicatedDim)
{
  TTShape dupShape = TTShape({4, 8}).getWithDuplicatedDim(0);
  DoubleTensor row = counting({1, 8});
  DoubleTensor m = counting({12, 8}, 3);
  CTileTensor r = encrypt(row, dupShape);
  CTileTensor cm = encrypt(m, TTShape({4, 8}));
  r.multiply(cm);
  EXPECT_EQ(r.getShape().toString(), "[12/4, 8/8]");
  EXPECT_EQ(r.getNumUsedTiles(), 3);
  DoubleTensor expected(m);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 8; ++j)
      expected.at(i, j) *= row.at(0, j);
  expectNear(enc.decryptDecodeDouble(r), expected);
  EXPECT_NEAR(r.assertIntegrity(1e-6), 0, 1e-6);
}

TEST_F(CTileTensorArithmeticTest, ScalarsAndUnknowns)
{
  DoubleTensor a = counting({3, 6});
  TTShape shape({4, 8});
  CTileTensor ca = encrypt(a, shape);
  CTileTensor plus = ca.getAddScalar(2);
  EXPECT_EQ(plus.getShape().toString(), "[3?/4, 6?/8]");
  EXPECT_EQ(ca.getShape().toString(), "[3/4, 6/8]");
  DoubleTensor a2(a);
  a2.addScalar(2);
  expectNear(enc.decryptDecodeDouble(plus), a2);
  CTileTensor kept(ca);
  kept.addScalar(2, true);
  EXPECT_EQ(kept.getShape().toString(), "[3/4, 6/8]");
  EXPECT_NEAR(kept.assertIntegrity(1e-6), 0, 1e-6);

  plus.multiplyScalar(2.0);
  EXPECT_EQ(plus.getShape().toString(), "[3/4, 6/8]");
  EXPECT_NEAR(plus.assertIntegrity(1e-6), 0, 1e-6);
  a2.multiplyScalar(2);
  expectNear(enc.decryptDecodeDouble(plus), a2);

  int ci = ca.getChainIndex();
  ca.clearUnknowns();
  EXPECT_EQ(ca.getChainIndex(), ci);
}

TEST_F(CTileTensorArithmeticTest, ShapeAndOperatorErrors)
{
  CTileTensor a = encrypt(counting({3, 6}), TTShape({4, 8}));
  CTileTensor b = encrypt(counting({4, 6}), TTShape({4, 8}));
  EXPECT_EQ(errorOf([&] { a.add(b); }), "Attempting action with an incompatible shape: [4/4, 6/8]");
  CTileTensor unpacked(*he);
  EXPECT_EQ(errorOf([&] { a.add(unpacked); }), "Other has not been encoded yet");
  EXPECT_EQ(errorOf([&] { unpacked.add(a); }), "This tile tensor has not been packed");
  EXPECT_EQ(errorOf([&] { a.binaryOperation(a, ADDITIVE_ACTION_TYPE, nullptr, nullptr); }),
            "Internal error: No operator supplied. Either the method pointer or function pointer must be supplied.");
  EXPECT_EQ(errorOf([&] {
              a.binaryOperation(a, ADDITIVE_ACTION_TYPE, &CTile::addTile, [](CTile&, const Tile&) {});
            }),
            "Internal error: Both method pointer and function pointer were supplied.");
}

TEST_F(CTileTensorArithmeticTest, AutomaticBootstrapCopiesOther)
{
  auto bsHe = sim::mockup(sim::requirement(16, 8, true, 2));
  TTEncoder bsEnc(*bsHe, NONE);
  CTileTensor a(*bsHe), b(*bsHe);
  bsEnc.encodeEncrypt(a, TTShape({4, 4}), counting({4, 4}), 5);
  bsEnc.encodeEncrypt(b, TTShape({4, 4}), counting({4, 4}), 2);
  a.multiply(b);
  EXPECT_EQ(b.getChainIndex(), 2);
  DoubleTensor expected = counting({4, 4});
  expected.elementMultiply(counting({4, 4}));
  expectNear(bsEnc.decryptDecodeDouble(a), expected);
}
