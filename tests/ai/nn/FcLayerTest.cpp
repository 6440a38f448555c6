/*
 * Tests the dense layer: its choice of tile dims, its forward and backward passes against the
 * plain node, saving, and a weight update on encrypted data. FcFixture packs the input as
 * features, a free dim and batch. The layer sums over the features and places its units in the
 * free dim, so the summed dim becomes free for a following layer. Weight 0 is the matrix and
 * weight 1 the optional bias.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/FcLayer.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

DoubleTensor ramp(const vector<int>& shape, double start, double step)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = start + step * i;
  return t;
}

/// An input [batch, 4] packed as [features, free, batch] feeding a dense node of `units` units.
struct FcFixture : LayerFixture
{
  shared_ptr<TcNode> in;
  shared_ptr<FcNode> fc;
  TTShape inShape;
  // The logical dims are [batch, features], and -1 marks the free tile dim.
  TensorDimensionMapping inLayout = TensorDimensionMapping::createFromPerm({1, -1, 0});
  int batch;

  FcFixture(int units, int batch, double sIn = 1, double sOut = 1, bool bias = true,
            shared_ptr<HeContext> ctx = sim::mockup(sim::requirement(8, 8)))
      : LayerFixture(ctx), batch(batch)
  {
    inShape = shapeOf({{4, 4}, {1, 2}, {batch, 1}});
    in = tc.addNode(NODE_INPUT, {});
    in->outputMetadata.ttShape = inShape;
    in->outputMetadata.tensorDimensionMapping = inLayout;
    in->outputMetadata.chainIndex = 6;
    fc = dynamic_pointer_cast<FcNode>(tc.addNode(FULLY_CONNECTED_NODE, {in}));
    fc->units = units;
    fc->hasBias = bias;
    fc->inputShapes = {NnDataShape({0, 4}, false, false)};
    fc->outputShape = NnDataShape({0, units}, false, false);
    fc->inputScaleFactors = {sIn};
    fc->outputMetadata.scale = sOut;
    fc->setPlainWeightShape(0, {4, units});
    fc->setPlainWeight(0, ramp({4, units}, -1, 0.25));
    if (bias) {
      fc->setPlainWeightShape(1, {units});
      fc->setPlainWeight(1, ramp({units}, 0.5, 0.5));
    }
  }

  shared_ptr<FcLayer> layer()
  {
    auto l = make_shared<FcLayer>(*he, nn, fc->index);
    l->init(*fc);
    return l;
  }

  shared_ptr<CTileTensor> encryptInput(const DoubleTensor& x, double scale) const
  {
    DoubleTensor scaled = x;
    scaled.multiplyScalar(scale);
    return make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*he, scaled, inShape, inLayout, 6));
  }
};

} // namespace

TEST(FcLayerTest, LayoutPlans)
{
  FcFixture f(2, 1);
  auto l = f.layer();
  const BinaryOpInfo& info = l->getInfo();
  EXPECT_EQ(info.permToApplyOnOther, (vector<int>{0, 1, 2}));
  // The weight is the other operand, packed as [features, units, batch]. It is repeated over the
  // batch dim, and the input over the units dim.
  EXPECT_EQ(info.dimsToDupInOther, vector<int>{2});
  EXPECT_EQ(info.dimsToDupInStable, vector<int>{1});
  EXPECT_EQ(info.opDim, 0);
  EXPECT_EQ(l->getOutputLayout(), TensorDimensionMapping::createFromPerm({-1, 1, 0}));

  struct Case
  {
    vector<int> layout;
    vector<int> perm, dupOther;
    int opDim;
  };
  // The first case is the output layout above, so dense layers can be chained with the summed dim
  // alternating. In the second, features sit in dim 2, so the permutation puts weight dim 0 there
  // and the units in free dim 0, and the weight is duplicated along dims 1 and 3.
  for (const Case& c : {Case{{-1, 1, 0}, {1, 0, 2}, {2}, 1}, Case{{-1, 0, 1, -1}, {1, 2, 0, 3}, {1, 3}, 2}}) {
    BinaryOpInfo i = l->deduceInfo({TensorDimensionMapping::createFromPerm(c.layout)});
    EXPECT_EQ(i.permToApplyOnOther, c.perm);
    EXPECT_EQ(i.dimsToDupInOther, c.dupOther);
    EXPECT_EQ(i.opDim, c.opDim);
  }
  // Two dims taken by batch and features leave no free one for the units.
  EXPECT_THROW(l->deduceInfo({identityMapping(2)}), assert_error);
}

TEST(FcLayerTest, ForwardMatchesPlainWithScales)
{
  for (auto [sIn, sOut] : {make_pair(1.0, 1.0), make_pair(2.0, 8.0)}) {
    FcFixture f(2, 3, sIn, sOut);
    auto l = f.layer();
    // With scales 2 and 8 the weight is scaled by 4 and the bias by 8, as 2x * 4w + 8b = 8(xw +
    // b).
    EXPECT_DOUBLE_EQ(l->getWeightScales().at(0), sOut / sIn);
    EXPECT_DOUBLE_EQ(l->getWeightScales().at(1), sOut);
    DoubleTensor x = ramp({3, 4}, -0.5, 0.125);
    CTileTensor out(*f.he);
    l->forwardWrapper({f.encryptInput(x, sIn)}, out);
    DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), sOut);
    expectTensorsNear(res, f.fc->tcComputeForwardPlain({x}), 1e-6);
    // The bias is encoded one chain index below the weight.
    EXPECT_EQ(l->getWeights().at(0)->getChainIndex(), 6);
    EXPECT_EQ(l->getWeights().at(1)->getChainIndex(), 5);
  }
}

TEST(FcLayerTest, SingleUnitNeitherCleansNorDuplicates)
{
  FcFixture f(1, 2, 1, 1, false);
  auto l = f.layer();
  // With one unit there is nothing to repeat along the units dim.
  EXPECT_FALSE(l->requiresDuplicate());
  EXPECT_FALSE(l->requiresClear());
  EXPECT_EQ(l->getWeights().at(1), nullptr);
  DoubleTensor x = ramp({2, 4}, 1, -0.25);
  CTileTensor out(*f.he);
  l->forward({f.encryptInput(x, 1)}, out);
  expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), 1),
                    f.fc->tcComputeForwardPlain({x}), 1e-6);

  stringstream ss;
  l->save(ss);
  FcLayer loaded(*f.he, f.nn, f.fc->index);
  loaded.load(ss);
  EXPECT_EQ(loaded.getInfo().opDim, 0);
  EXPECT_EQ(loaded.getOutputSize(), 1);
  CTileTensor out2(*f.he);
  loaded.forward({f.encryptInput(x, 1)}, out2);
  // The two runs encrypt x separately, so the decrypted values are compared.
  expectTensorsNear(f.decrypt(out2), f.decrypt(out), 1e-9);
}

TEST(FcLayerTest, BackwardAndUpdateOfSingleUnit)
{
  // Updating a weight bootstraps the gradient back to the weight's chain index.
  FcFixture f(1, 2, 1, 1, true, sim::mockup(sim::requirement(8, 12, true, 3)));
  auto l = f.layer();
  DoubleTensor x = ramp({2, 4}, 0.5, 0.25);
  auto cx = f.encryptInput(x, 1);
  DoubleTensor g = ramp({2, 1}, 1, 1);
  TensorDimensionMapping outLayout = l->getOutputLayout();
  CTileTensor fwd(*f.he);
  l->forward({cx}, fwd);
  // The gradient has to be packed in the shape of the forward output. Its chain index 5 is also
  // the one the output reaches, one below the input's 6 after the product.
  TTShape outShape = fwd.getShape();
  auto cg = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, g, outShape, outLayout, 5));

  f.fc->resetPlainGradients();
  vector<DoubleTensor> plain = f.fc->tcComputeBackwardPlain(g, {x});
  vector<shared_ptr<CTileTensor>> grads;
  l->backwardWrapper(*cg, {cx}, grads);
  // The call hands back one gradient per input, while those of the weight and the bias stay in the
  // layer for updateWeights().
  ASSERT_EQ(grads.size(), 1u);
  ASSERT_EQ(l->getGradients().size(), 2u);

  DoubleTensor dW = f.decrypt(*l->getGradients()[0]);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(dW.at(i, 0, 0), f.fc->getPlainGradients().at(0).at(i, 0), 1e-6);
  DoubleTensor db = f.decrypt(*l->getGradients()[1]);
  EXPECT_NEAR(db.at(0, 0, 0), f.fc->getPlainGradients().at(1).at(0), 1e-6);
  DoubleTensor dx = f.decrypt(*grads[0]);
  // The encrypted gradient is [features, units, batch] and the plain one [batch, features], hence
  // the swapped indexes.
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(dx.at(i, 0, b), plain.at(0).at(b, i), 1e-6);

  // One step of gradient descent moves the weights as in the clear.
  DoubleTensor before = f.fc->getPlainWeights().at(0);
  l->updateWeights(0.1);
  // An encrypted gradient makes the updated weight encrypted as well, whatever it was before.
  EXPECT_TRUE(l->getWeights().at(0)->isEncrypted());
  DoubleTensor after = f.decrypt(*dynamic_pointer_cast<CTileTensor>(l->getWeights().at(0)));
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(after.at(i, 0, 0), before.at(i, 0) - 0.1 * f.fc->getPlainGradients().at(0).at(i, 0), 1e-6);
  // The weight returns to its former index 6 unless bootstrapping ends lower, in which case that
  // index is the limit.
  EXPECT_EQ(l->getWeights().at(0)->getChainIndex(), min(6, f.he->getChainIndexAfterBootstrapping()));
  // The updated layer still runs forward.
  CTileTensor again(*f.he);
  l->forward({cx}, again);
  EXPECT_EQ(again.getShape(), fwd.getShape());
}
