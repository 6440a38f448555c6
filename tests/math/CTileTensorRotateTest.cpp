/*
 * Checks cyclic rotation of encrypted tile tensors along one dimension, and of a single ciphertext
 * through a rotation cache. A tensor test encodes counting values, rotates the ciphertext and
 * compares the decrypted result with the same rotation done in the clear by rotatedRows. Refusals
 * are compared by exact error text, so rewording a message in the library breaks them. Shapes
 * multiply the last tile size by x, so that a tile fills whatever slot count the context has.
 */
#include <gtest/gtest.h>

#include "hebase/Encoder.h"
#include "support/BackEnds.h"
#include "math/CTileRotationCache.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

// Runs on every back end; the real one has more slots, which widen the last dim's tiles.
class CTileTensorRotateTest : public testing::TestWithParam<backends::BackEnd>
{
protected:
  // Members are initialised in declaration order, and enc and slots read he, so he has to stay
  // first.
  shared_ptr<HeContext> he = backends::context(GetParam(), 16, 6);
  TTEncoder enc{*he, NONE};
  double eps = GetParam().eps;
  int slots = he->slotCount();
  // Slots per 16.
  int x = slots / 16;

  CTileTensor encrypt(const DoubleTensor& vals, const TTShape& shape)
  {
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shape, vals);
    return res;
  }

  // vals rotated along dim 0 so that element e + offset arrives at e.
  static DoubleTensor rotatedRows(const DoubleTensor& vals, int offset)
  {
    DoubleTensor res(vals);
    int n = vals.getDimSize(0);
    // The double modulo keeps the source row in 0..n-1 for negative offsets: with n = 8, offset -3
    // and e = 0, -3 % 8 is -3, and adding 8 gives row 5.
    for (int e = 0; e < n; ++e)
      for (int j = 0; j < vals.getDimSize(1); ++j)
        res.at(e, j) = vals.at(((e + offset) % n + n) % n, j);
    return res;
  }
};

} // namespace

TEST_P(CTileTensorRotateTest, RealRotationAlongFirstDim)
{
  DoubleTensor vals = counting({8, 2});
  for (int offset : {0, 3, -3}) {
    CTileTensor t = encrypt(vals, TTShape({8, 2 * x}));
    t.rotateAlongDim(0, offset);
    expectNear(enc.decryptDecodeDouble(t), rotatedRows(vals, offset), eps);
  }
  // Six rows in a tile of eight leave two unused slots, which a real rotation would cycle in among
  // the values. The pseudo rotation accepts the same tensor and offset.
  CTileTensor partial = encrypt(counting({6, 2}), TTShape({8, 2 * x}));
  EXPECT_EQ(errorOf([&] { partial.rotateAlongDim(0, 3); }),
            "Real rotation is only supported when dim is the first non-trivial dimension and it doesn't "
            "contain any unused slots.");
  partial.pseudoRotateAlongDim(0, 3, false);
  // Dim 0 has size 4 and comes first, so dim 1 is refused however well it is filled.
  CTileTensor second = encrypt(counting({4, 4}), TTShape({4, 4 * x}));
  EXPECT_EQ(errorOf([&] { second.rotateAlongDim(1, 1); }),
            "Real rotation is only supported when dim is the first non-trivial dimension and it doesn't "
            "contain any unused slots.");
  // Eight rows in tiles of four give dim 0 an external size of 2.
  CTileTensor twoTiles = encrypt(counting({8, 4}), TTShape({4, 4 * x}));
  EXPECT_EQ(errorOf([&] { twoTiles.pseudoRotateAlongDim(0, 1, false); }),
            "pseudo-rotation failed: When the rotated dimension is not interleaved, it must have an external "
            "size of 1");
}

TEST_P(CTileTensorRotateTest, InterleavedRotationMovesTiles)
{
  DoubleTensor vals = counting({12, 4});
  TTShape shape = shapeOf({TTDim(-1, 4, 1, false, true), TTDim(-1, 4 * x)});
  // Twelve rows in tiles of four make three tiles, so 3 and -3 are whole multiples of the tile
  // count, while 4 and 5 leave remainders of 1 and 2.
  for (int offset : {4, 3, -3, 5}) {
    SCOPED_TRACE(offset);
    CTileTensor t = encrypt(vals, shape);
    t.rotateAlongDim(0, offset);
    expectNear(enc.decryptDecodeDouble(t), rotatedRows(vals, offset), eps);
  }
}

TEST_P(CTileTensorRotateTest, RotationCacheMatchesDirectRotation)
{
  Encoder raw(*he);
  vector<double> vals(slots);
  for (int i = 0; i < slots; ++i)
    vals[i] = i;
  CTile base(*he);
  raw.encodeEncrypt(base, vals);
  CTileRotationCache cache(base);
  // Slot i starts out holding i, so the expected value is simply the source index: with 16 slots
  // and offset 13, slot 5 receives 18 % 16 = 2. Offsets 0 and slots must both give back the input.
  for (int offset : {13, 7, -3, 0, slots}) {
    CTile out(*he);
    cache.rotate(out, offset);
    vector<double> got = raw.decryptDecodeDouble(out);
    for (int i = 0; i < slots; ++i)
      EXPECT_NEAR(got[i], ((i + offset) % slots + slots) % slots, std::max(1e-9, eps)) << offset;
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, CTileTensorRotateTest, testing::ValuesIn(backends::all()), backends::nameOf);
