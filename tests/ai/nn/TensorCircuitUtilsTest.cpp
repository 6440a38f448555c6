/*
 * Exercises the helpers that move tensors between logical and packed form, decide on and perform
 * bootstrapping, sum a tensor down to a broadcast shape, compare a result with expected values and
 * print metadata. Each test encrypts small tensors under a simulated context, calls one helper and
 * checks the decrypted values, the chain index, the printed text or the exact error. The tests
 * share only the ramp generator and no state.
 */
#include <gtest/gtest.h>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "hebase/utils/Assert.h"
#include "math/PTileTensor.h"

using namespace std;
using namespace ulvarix;

namespace {

DoubleTensor ramp(const vector<int>& shape)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = 0.25 * i - 1;
  return t;
}

} // namespace

TEST(TensorCircuitUtilsTest, PackAndExtractThroughAPermutedLayout)
{
  auto he = sim::mockup(sim::requirement(8, 8));
  // Logical [3, 2] packed as [2, 3].
  TensorDimensionMapping swap = TensorDimensionMapping::createFromPerm({1, 0});
  TTShape shape = shapeOf({{2, 2}, {3, 4}});
  DoubleTensor logical = ramp({3, 2});
  // The last argument is the chain index of the result, set to 4 here, below the 8 the context was
  // asked for.
  CTileTensor packed = TensorCircuitUtils::packLogicalTensor(*he, logical, shape, swap, 4);
  EXPECT_EQ(packed.getChainIndex(), 4);
  DoubleTensor back = TensorCircuitUtils::extractLogicalTensor(packed, swap, 1);
  ASSERT_EQ(back.getShape(), logical.getShape());
  for (int i = 0; i < logical.size(); ++i)
    EXPECT_NEAR(back.data()[i], logical.data()[i], 1e-6);

  // The last argument is the scale carried by the packed values, and extraction divides by it, so
  // 2 halves each value.
  DoubleTensor halved = TensorCircuitUtils::extractLogicalTensor(packed, swap, 2);
  for (int i = 0; i < logical.size(); ++i)
    EXPECT_NEAR(halved.data()[i], logical.data()[i] / 2, 1e-6);

  // A plaintext is decoded the same way.
  PTileTensor plain(*he);
  // The conversion to packed order works in place, so it is done on a copy and the logical tensor
  // stays intact for the comparison.
  DoubleTensor packedVals = logical;
  swap.convertTensorFromOrigToPacked(packedVals, shape);
  TTEncoder(*he).encode(plain, shape, packedVals);
  DoubleTensor fromPlain = TensorCircuitUtils::extractLogicalTensor(plain, swap, 1);
  for (int i = 0; i < logical.size(); ++i)
    EXPECT_NEAR(fromPlain.data()[i], logical.data()[i], 1e-6);
}

TEST(TensorCircuitUtilsTest, BootstrapDecisions)
{
  LayerFixture off;
  auto t = off.encrypt(shapeOf({{4, 4}, {1, 2}}), ramp({4, 1}), 0);
  // Without bootstrapping support the answer is no, even at chain index 0 with 5 levels required.
  EXPECT_FALSE(TensorCircuitUtils::isBootstrapNeeded(*t, 5));

  LayerFixture on(sim::mockup(sim::requirement(8, 12, true, 3)));
  int m = on.he->getMinChainIndexForBootstrapping();
  struct Case
  {
    int ci;
    int required;
    bool needed;
  };
  // The levels left are counted above the minimum m, and bootstrapping is needed when they are
  // fewer than required. At m + 2 the 2 required levels are there, at m + 1 only one is, and at m
  // with nothing required there is no need.
  for (Case c : {Case{m + 2, 2, false}, Case{m, 2, true}, Case{m + 1, 2, true}, Case{m, 0, false}}) {
    auto x = on.encrypt(shapeOf({{4, 4}, {1, 2}}), ramp({4, 1}), c.ci);
    EXPECT_EQ(TensorCircuitUtils::isBootstrapNeeded(*x, c.required), c.needed) << c.ci << " " << c.required;
  }
  // Below the minimum the tensor can no longer be bootstrapped, so this is an error even when no
  // levels are required.
  auto low = on.encrypt(shapeOf({{4, 4}, {1, 2}}), ramp({4, 1}), m - 1);
  EXPECT_EQ(errorOf([&] { TensorCircuitUtils::isBootstrapNeeded(*low, 0); }),
            "Tile tensor's chain index is too low :" + to_string(m - 1));

  shared_ptr<const CTileTensor> high = on.encrypt(shapeOf({{4, 4}, {1, 2}}), ramp({4, 1}), m + 2);
  // Shared pointers compare by address, so this checks that the very same tensor is handed back
  // when nothing has to be done.
  EXPECT_EQ(TensorCircuitUtils::bootstrapIfNeeded(high, 2, false), high);
  shared_ptr<const CTileTensor> atMin = on.encrypt(shapeOf({{4, 4}, {1, 2}}), ramp({4, 1}), m);
  auto lifted = TensorCircuitUtils::bootstrapIfNeeded(atMin, 2, false);
  EXPECT_NE(lifted, atMin);
  EXPECT_GT(lifted->getChainIndex(), m);
  // The lifted tensor is a new object, and the input, which others may share, keeps its chain
  // index.
  EXPECT_EQ(atMin->getChainIndex(), m);
}

TEST(TensorCircuitUtilsTest, ReduceSumToBroadcastShape)
{
  LayerFixture f;
  DoubleTensor vals = ramp({2, 4});
  auto g = f.encrypt(shapeOf({{2, 2}, {4, 4}}), vals);
  // Target [1, 4]: sum over dim 0.
  TensorCircuitUtils::reduceSumToShape(*g, shapeOf({{1, 2}, {4, 4}}), {});
  DoubleTensor res = f.decrypt(*g);
  for (int j = 0; j < 4; ++j)
    EXPECT_NEAR(res.at(0, j), vals.at(0, j) + vals.at(1, j), 1e-6);

  // Dims of size 1 in both multiply by their factors.
  auto h = f.encrypt(shapeOf({{1, 2}, {4, 4}}), ramp({1, 4}));
  // Only dim 0 has size 1 on both sides, so its factor 3 applies and the 4 given for dim 1 is
  // ignored: -1 becomes -3, not -12.
  TensorCircuitUtils::reduceSumToShape(*h, shapeOf({{1, 2}, {4, 4}}), {3, 4});
  DoubleTensor tripled = f.decrypt(*h);
  for (int j = 0; j < 4; ++j)
    EXPECT_NEAR(tripled.at(0, j), 3 * ramp({1, 4}).at(0, j), 1e-6);

  // A target with one dim cannot be matched with a tensor of two.
  EXPECT_THROW(TensorCircuitUtils::reduceSumToShape(*h, shapeOf({{4, 8}}), {}), assert_error);
}

TEST(TensorCircuitUtilsTest, CompareWithExpected)
{
  LayerFixture f;
  TTShape shape = shapeOf({{4, 4}, {1, 2}});
  DoubleTensor expected = tensorOf4({1, 2, 3, 4});
  auto close = f.encrypt(shape, tensorOf4({1, 2, 3, 4.05}));
  // The largest difference is 0.05, within the tolerance of 0.1.
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(*close, identityMapping(2), 1, expected, 0.1, false, ""));
  auto far = f.encrypt(shape, tensorOf4({1, 2, 3, 40}));
  EXPECT_EQ(errorOf([&] {
              TensorCircuitUtils::compareWithExpected(*far, identityMapping(2), 1, expected, 0.1, false, "");
            }),
            "The FHE output is too far from the expected output");
  // A large relative error within the absolute tolerance passes.
  DoubleTensor tiny = tensorOf4({0.01, 0, 0, 0});
  auto tinyRes = f.encrypt(shape, tensorOf4({0.016, 0, 0, 0}));
  // 0.016 against 0.01 is 60 percent off, but the difference of 0.006 is well below 0.1.
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(*tinyRes, identityMapping(2), 1, tiny, 0.1, false, ""));
}

TEST(TensorCircuitUtilsTest, PrintMetadataWithoutMapping)
{
  testing::internal::CaptureStdout();
  TensorCircuitUtils::printTensorMetadata("t", nullptr, shapeOf({{4, 4}, {1, 2}}), -1);
  // A null mapping and a scale of -1 are both printed as unknown.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "t: TT-Mapping=unknown scale=unknown\n");
}
