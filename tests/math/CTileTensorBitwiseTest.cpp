/*
 * Applies bitwise gates to encrypted tile tensors of zeros and ones and compares the decrypted
 * bits with the same gate on plain booleans. The gate is passed as a pointer to an evaluator
 * method, and the tensor runs it in place, tile by tile, once the shapes are found to fit. A
 * duplicated operand is broadcast, and a refused call must leave the tensor unchanged.
 */
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/BitwiseEvaluator.h"
#include "hebase/SimContexts.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"
#include "support/ClearBitwiseMockup.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class CTileTensorBitwiseTest : public testing::Test
{
protected:
  sim::BitwiseMockupContext he;
  unique_ptr<TTEncoder> enc;
  unique_ptr<BitwiseEvaluator> be;

  // The context must be initialized before the encoder and the evaluator are built on it, which is
  // why both are held by pointers and created here.
  void SetUp() override
  {
    he.init(sim::requirement(4));
    enc = make_unique<TTEncoder>(he, NONE);
    be = make_unique<BitwiseEvaluator>(he);
  }

  // A [rows, cols] tensor of bits, bit (i, j) = (i * cols + j) % period == 0.
  DoubleTensor bits(int rows, int cols, int period)
  {
    DoubleTensor t({rows, cols});
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j)
        t.at(i, j) = (i * cols + j) % period == 0 ? 1 : 0;
    return t;
  }

  CTileTensor encrypt(const DoubleTensor& t, const TTShape& shape)
  {
    CTileTensor res(he);
    enc->encodeEncrypt(res, shape, t);
    return res;
  }
};

} // namespace

TEST_F(CTileTensorBitwiseTest, GatesApplyTileByTile)
{
  // 4 x 6 over [2, 2] tiles: several tiles per dim, and the last tiles half used.
  DoubleTensor a = bits(4, 6, 2), b = bits(4, 6, 3);
  struct Case
  {
    CTileTensor::BitwiseMethod method;
    bool (*clear)(bool, bool);
  };
  vector<Case> cases = {{&BitwiseEvaluator::bitwiseXor, [](bool x, bool y) { return x != y; }},
                        {&BitwiseEvaluator::bitwiseXnor, [](bool x, bool y) { return x == y; }},
                        {&BitwiseEvaluator::bitwiseOr, [](bool x, bool y) { return x || y; }}};
  for (const Case& c : cases) {
    // The gate overwrites x, so each case encrypts a fresh one.
    CTileTensor x = encrypt(a, TTShape({2, 2}));
    x.applyBitwiseMethod(encrypt(b, TTShape({2, 2})), *be, c.method, ADDITIVE_ACTION_TYPE);
    EXPECT_EQ(x.getShape().getOriginalSizes(), (vector<int>{4, 6}));
    DoubleTensor r = enc->decryptDecodeDouble(x);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 6; ++j)
        EXPECT_EQ(r.at(i, j), c.clear(a.at(i, j) != 0, b.at(i, j) != 0) ? 1 : 0) << i << "," << j;
  }
}

TEST_F(CTileTensorBitwiseTest, BroadcastsADuplicatedOperand)
{
  // The column is 1, 0, 1, 0, so the XOR flips rows 0 and 2 and keeps rows 1 and 3.
  DoubleTensor a = bits(4, 4, 3), column = bits(4, 1, 2);
  CTileTensor x = encrypt(a, TTShape({2, 2}));
  x.applyBitwiseMethod(encrypt(column, TTShape({2, 2}).getWithDuplicatedDim(1)), *be, &BitwiseEvaluator::bitwiseXor,
                       ADDITIVE_ACTION_TYPE);
  DoubleTensor r = enc->decryptDecodeDouble(x);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(r.at(i, j), (a.at(i, j) != 0) != (column.at(i, 0) != 0) ? 1 : 0) << i << "," << j;
}

TEST_F(CTileTensorBitwiseTest, RefusesMismatchedShapesAndAMissingMethod)
{
  CTileTensor x = encrypt(bits(4, 4, 2), TTShape({2, 2}));
  // Two columns stand against four, with no duplicated dimension to broadcast, so the shapes
  // cannot be matched.
  CTileTensor wrong = encrypt(bits(4, 2, 2), TTShape({2, 2}));
  EXPECT_THROW(x.applyBitwiseMethod(wrong, *be, &BitwiseEvaluator::bitwiseOr, ADDITIVE_ACTION_TYPE),
               invalid_argument);
  EXPECT_EQ(errorOf([&] { x.applyBitwiseMethod(x, *be, nullptr, ADDITIVE_ACTION_TYPE); }),
            "CTileTensor::applyBitwiseMethod needs a bitwise method.");
  // The failed calls left the tensor as it was.
  EXPECT_EQ(enc->decryptDecodeDouble(x).at(0, 0), 1);
}
