// Tile tensors end to end on the real CKKS back end.
#include <sstream>

#include <gtest/gtest.h>

#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"
#include "support/BackEnds.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

// Runs each operation on ciphertexts and repeats it on plain tensors, which serve as the expected
// values. The product is summed and then saved, so the later checks build on the earlier results.
TEST(TileTensorSealTest, ArithmeticSumsRotationsAndSaves)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 4, 40, 10);
  SealCkksContext he;
  he.init(req);
  TTEncoder enc(he, NONE);
  DoubleTensor a = counting({32, 10}, -100);
  // Keeps the numbers small: a runs from -1 to 2.19 and b from 0.1 to 6.48, so a product stays
  // below 15.
  a.multiplyScalar(0.01);
  DoubleTensor b = counting({32, 10}, 5);
  b.multiplyScalar(0.02);
  CTileTensor ca(he), cb(he);
  enc.encodeEncrypt(ca, TTShape({32, 16}), a);
  enc.encodeEncrypt(cb, TTShape({32, 16}), b);

  CTileTensor prod = ca.getMultiply(cb);
  DoubleTensor expected(a);
  expected.elementMultiply(b);
  expectNear(enc.decryptDecodeDouble(prod), expected, 1e-3);

  prod.sumOverDim(1);
  DoubleTensor summed(expected);
  summed.sumOverDim(1);
  expectNear(enc.decryptDecodeDouble(prod), summed, 1e-3);

  // The 32 rows fill the tile dim exactly, so the rotation is cyclic over the data: row 30
  // receives row (30 + 3) % 32 = 1.
  ca.rotateAlongDim(0, 3);
  DoubleTensor rotated(a);
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 10; ++j)
      rotated.at(i, j) = a.at((i + 3) % 32, j);
  expectNear(enc.decryptDecodeDouble(ca), rotated, 1e-3);

  stringstream ss;
  prod.save(ss);
  CTileTensor back(he);
  back.load(ss);
  expectNear(enc.decryptDecodeDouble(back), summed, 1e-3);
}

namespace {

class OrderOneTileTensorTest : public testing::TestWithParam<backends::BackEnd>
{
protected:
  shared_ptr<HeContext> he = backends::context(GetParam(), 16, 3);
  TTEncoder enc{*he, NONE};
  int slots = he->slotCount();
};

} // namespace

TEST_P(OrderOneTileTensorTest, EncodeComputeSaveAndFlattenInto)
{
  // Part of one tile, and more than one tile.
  for (int n : {10, 2 * slots + 3}) {
    SCOPED_TRACE(n);
    DoubleTensor v = counting({n});
    // The values end at 1 whatever n is, and their total is (n + 1) / 2, for example 5.5 for n =
    // 10.
    v.multiplyScalar(1.0 / n);
    CTileTensor c(*he);
    // The larger n, 2 * slots + 3, takes three tiles, with three values in the last.
    enc.encodeEncrypt(c, TTShape({slots}), v);
    EXPECT_EQ(c.getShape().getNumDims(), 1);
    expectNear(enc.decryptDecodeDouble(c), v, GetParam().eps);

    DoubleTensor squares(v);
    squares.elementMultiply(v);
    expectNear(enc.decryptDecodeDouble(c.getMultiply(c)), squares, GetParam().eps);

    stringstream ss;
    c.save(ss);
    CTileTensor back(*he);
    back.load(ss);
    expectNear(enc.decryptDecodeDouble(back), v, GetParam().eps);

    // Changes c in place, so it comes after the checks that need the original values.
    c.sumOverDim(0);
    DoubleTensor total(v);
    total.sumOverDim(0);
    expectNear(enc.decryptDecodeDouble(c), total, GetParam().eps);
  }

  // Two summed dims flatten into one.
  DoubleTensor m = counting({3, 4});
  CTileTensor c(*he);
  enc.encodeEncrypt(c, TTShape({4, slots / 4}), m);
  c.sumOverDim(0);
  c.sumOverDim(1);
  // Both dims have been summed to size 1 by now, so merging them leaves one value: 1 + 2 + ... +
  // 12 = 78.
  c.flatten(0, 2);
  EXPECT_EQ(c.getShape().getNumDims(), 1);
  DoubleTensor total({1});
  total.at(0) = 78;
  expectNear(enc.decryptDecodeDouble(c), total, GetParam().eps);
}

TEST_P(OrderOneTileTensorTest, EmptyInputIsRefusedByName)
{
  CTileTensor c(*he);
  // Size 0 is neither positive nor the -1 marker. Comparing the text ensures that this check
  // refuses it, not some later failure.
  EXPECT_EQ(errorOf([&] { enc.encodeEncrypt(c, TTShape({slots}), DoubleTensor(vector<int>{0})); }),
            "Original size must be a positive number (or -1 to mark an incomplete dimension)");
}

// Runs every test of the suite once per back end, each with its own error bound eps.
INSTANTIATE_TEST_SUITE_P(BackEnds, OrderOneTileTensorTest, testing::ValuesIn(backends::all()), backends::nameOf);
