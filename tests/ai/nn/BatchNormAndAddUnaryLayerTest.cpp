/*
 * Tests two weighted layers, batch normalisation and the addition of a constant, by comparing
 * their decrypted output with the plain computation of their circuit nodes. The fixtures plan an
 * input node, give the weighted node its plain weights and build the layer from it; init packs
 * those weights to line up with the encrypted input. From there the tests follow forward,
 * backward, saving and loading, including altered layers that load has to refuse. The last tests
 * switch to a context without data to check weight shapes, tile counts and memory estimates.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/AddUnaryLayer.h"
#include "ai/nn/layers/he/BatchNormLayer.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/UnaryOpNodes.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "math/PTileTensor.h"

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

/// An image [batch, 1, 2, 2] (channels last) packed as [c, w, h, b], normalised over its channels; the batch
/// dim's tile fills the context's slots.
struct BnFixture : LayerFixture
{
  shared_ptr<TcNode> in;
  shared_ptr<BatchNormNode> bn;
  // The tile sizes multiply to the slot count, 2 * 2 * 1 * (slots / 4). With the default 8 slots
  // the batch tile has 2 places, of which the single image uses one.
  TTShape shape;
  TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({3, 2, 1, 0});
  double sIn;

  BnFixture(PerFeatureScalesPropagation propagation, double sIn,
            shared_ptr<HeContext> context = sim::mockup(sim::requirement(8, 8)))
      : LayerFixture(context), shape(shapeOf({{2, 2}, {2, 2}, {1, 1}, {1, context->slotCount() / 4}})), sIn(sIn)
  {
    tc.getConfig().encryptedParameters = false;
    in = tc.addNode(NODE_INPUT, {});
    LayerFixture::plan(*in, shape, 6, sIn);
    in->outputMetadata.tensorDimensionMapping = layout;
    bn = dynamic_pointer_cast<BatchNormNode>(tc.addNode(NODE_BATCH_NORM, {in}));
    bn->inputShapes = {NnDataShape({0, 1, 2, 2}, true, false)};
    bn->outputShape = bn->inputShapes[0];
    bn->axis = 3;
    bn->epsilon = 0.5;
    // The multiplier is w[2] / sqrt(w[1] + epsilon): 2 / sqrt(1.5 + 0.5) = sqrt(2) for feature 0
    // and -0.5 / sqrt(0.5 + 0.5) = -0.5 for feature 1. The load test below relies on both values.
    vector<DoubleTensor> w = {tensorOf({2}, {0.5, -1}), tensorOf({2}, {1.5, 0.5}), tensorOf({2}, {2, -0.5}),
                              tensorOf({2}, {0.25, 1})};
    for (int i = 0; i < 4; ++i) {
      bn->setPlainWeightShape(i, {2});
      bn->setPlainWeight(i, w[i]);
    }
    bn->inputScaleFactors = {sIn};
    bn->outputMetadata.scale = sIn;
    bn->perFeatureScalesPropagation = propagation;
    // Under forward propagation the multiplication is left to the scales: the node declares 1 / m
    // per feature, about 0.71 and -2 here. The factors come from the plain weights, so those have
    // to be set first.
    if (propagation == FORWARD_PROPAGATION)
      for (double m : bn->calcPlainMultFactor())
        bn->outputPerFeatureScaleFactors.push_back(1 / m);
  }

  shared_ptr<BatchNormLayer> layer()
  {
    auto l = make_shared<BatchNormLayer>(*he, nn, bn->index);
    l->init(*bn);
    return l;
  }

  DoubleTensor input() const { return ramp({1, 1, 2, 2}, -1, 0.75); }

  shared_ptr<CTileTensor> encryptInput() const
  {
    DoubleTensor x = input();
    x.multiplyScalar(sIn);
    return make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*he, x, shape, layout, 6));
  }
};

} // namespace

TEST(BatchNormLayerTest, MultiplyAndAdd)
{
  BnFixture f(NO_PROPAGATION, 2);
  auto l = f.layer();
  EXPECT_EQ(l->getNumFeatures(), 2);
  EXPECT_EQ(l->getWeights().at(0)->getShape().getDim(0).getOriginalSize(), 2);
  // The multiplier has its two values along the channel dim and repeats them along the width, so
  // one slotwise multiplication serves both columns.
  EXPECT_TRUE(l->getWeights().at(0)->getShape().getDim(1).isFullyDuplicated());
  CTileTensor out(*f.he);
  l->forwardWrapper({f.encryptInput()}, out);
  // The multiplication uses up one level, from 6 to 5, and the addition none.
  EXPECT_EQ(out.getChainIndex(), 5);
  DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), 2);
  expectTensorsNear(res, f.bn->tcComputeForwardPlain({f.input()}), 1e-6);

  stringstream ss;
  l->save(ss);
  BatchNormLayer loaded(*f.he, f.nn, f.bn->index);
  loaded.load(ss);
  EXPECT_EQ(loaded.getNumFeatures(), 2);
}

namespace {

/// A layer whose weights a test replaces, as a forged file would carry them.
struct ForgedBatchNormLayer : BatchNormLayer
{
  using BatchNormLayer::BatchNormLayer;
  void setWeight(int i, shared_ptr<TileTensor> w) { weights.at(i) = std::move(w); }
};

} // namespace

// A saved layer is untrusted input: it loads only with the weights its node gives, and a refused load leaves the
// layer as constructed. On the real back end, whose plaintexts the file holds.
TEST(BatchNormLayerTest, LoadRefusesWhatItsNodeDoesNotGive)
{
  auto seal = make_shared<SealCkksContext>();
  seal->init(HeConfigRequirement::insecure(512, 7, 40, 10));
  BnFixture f(NO_PROPAGATION, 2, seal);
  auto plainWeight = [&](const TTShape& shape, const DoubleTensor& vals, int chainIndex) {
    auto t = make_shared<PTileTensor>(*seal);
    TTEncoder(*seal).encode(*t, shape, vals, chainIndex);
    return t;
  };
  struct Case
  {
    string name;
    function<void(ForgedBatchNormLayer&)> forge;
    function<void(string&)> forgeBytes;
    string error; // empty: loads
  };
  auto none = [](ForgedBatchNormLayer&) {};
  // Apart from the intact row, one thing is changed per row. The multiplier {sqrt(2), 3} is right
  // for feature 0 and wrong for feature 1, so the error names feature 1. The full-shape addend
  // holds values that differ along the width, where one value per channel is required.
  for (const Case& c : vector<Case>{
           {"intact", none, nullptr, ""},
           {"multiplier", [](ForgedBatchNormLayer& l) { l.initValsToMult({sqrt(2), 3}); }, nullptr,
            "has a valsToMult that disagrees with its node's weights (feature 1: 3.000000 where the node gives "
            "-0.500000)"},
           {"no addend", [](ForgedBatchNormLayer& l) { l.setWeight(1, nullptr); }, nullptr,
            "does not hold the weights its node's scale handling needs (a multiplier and an addend)"},
           {"addend not per feature",
            [&](ForgedBatchNormLayer& l) { l.setWeight(1, plainWeight(f.shape, ramp({2, 2, 1, 1}, 0, 1), 5)); },
            nullptr, "has a valsToAdd whose shape is not the per-feature layout of its input"},
           // The feature count is the last field; a huge one is refused before anything is sized by it.
           {"features", none,
            [](string& bytes) {
              // 1 << 30 is 1073741824, the number the error repeats. It overwrites the last four
              // bytes in the machine's own byte order.
              const int32_t huge = 1 << 30;
              bytes.replace(bytes.size() - 4, 4, reinterpret_cast<const char*>(&huge), 4);
            },
            "has 1073741824 features where its node has 2"}}) {
    SCOPED_TRACE(c.name);
    ForgedBatchNormLayer forged(*f.he, f.nn, f.bn->index);
    forged.init(*f.bn);
    c.forge(forged);
    stringstream saved;
    forged.save(saved);
    string bytes = saved.str();
    if (c.forgeBytes)
      c.forgeBytes(bytes);
    BatchNormLayer loaded(*f.he, f.nn, f.bn->index);
    istringstream in(bytes);
    string error = errorOf([&] { loaded.load(in); });
    if (c.error.empty()) {
      ASSERT_EQ(error, "");
      CTileTensor out(*f.he);
      loaded.forward({f.encryptInput()}, out);
      // The tolerance is 1e-4 instead of the 1e-6 used with the simulated context, because real
      // CKKS arithmetic adds noise to the values.
      expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, loaded.getOutputLayout(), 2),
                        f.bn->tcComputeForwardPlain({f.input()}), 1e-4);
      continue;
    }
    EXPECT_NE(error.find(c.error), string::npos) << error;
    EXPECT_FALSE(loaded.isInitialized());
    EXPECT_EQ(loaded.getNumFeatures(), -1);
    EXPECT_EQ(loaded.getWeights(), (vector<shared_ptr<TileTensor>>(2)));
  }
}

TEST(BatchNormLayerTest, ForwardPropagationOnlyAdds)
{
  BnFixture f(FORWARD_PROPAGATION, 1);
  auto l = f.layer();
  EXPECT_EQ(l->getWeights().at(0), nullptr);
  CTileTensor out(*f.he);
  l->forward({f.encryptInput()}, out);
  // No multiplication takes place, so the chain index stays at 6.
  EXPECT_EQ(out.getChainIndex(), 6);
  // The output carries y / mult per feature.
  DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), 1);
  DoubleTensor expected = f.bn->tcComputeForwardPlain({f.input()});
  vector<double> mult = f.bn->calcPlainMultFactor();
  // If y = m * x + a, the layer computes x + a / m, and multiplying by m brings back y. The third
  // index runs over the image's width.
  for (int h = 0; h < 2; ++h)
    for (int c = 0; c < 2; ++c)
      EXPECT_NEAR(res.at(0, 0, h, c) * mult[c], expected.at(0, 0, h, c), 1e-6) << h << c;
}

namespace {

/// An input [batch, 4] packed as [features, batch] with a constant added.
struct AddFixture : LayerFixture
{
  shared_ptr<TcNode> in;
  shared_ptr<AddUnaryNode> add;
  TTShape shape;
  TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({1, 0});

  AddFixture(int batch, const DoubleTensor& weight)
  {
    tc.getConfig().encryptedParameters = false;
    shape = shapeOf({{4, 4}, {batch, 2}});
    in = tc.addNode(NODE_INPUT, {});
    plan(*in, shape, 6);
    in->outputMetadata.tensorDimensionMapping = layout;
    add = dynamic_pointer_cast<AddUnaryNode>(tc.addNode(NODE_ADD_UNARY, {in}));
    add->inputShapes = {NnDataShape({batch, 4}, false, true)};
    add->setPlainWeightShape(0, weight.getShape());
    add->setPlainWeight(0, weight);
    add->inputScaleFactors = {1};
    add->outputMetadata.scale = 1;
    // The output has a batch of 2 in both uses of the fixture: once it comes from the input, once
    // from the weight.
    add->outputMetadata.ttShape = shapeOf({{4, 4}, {2, 2}});
  }

  shared_ptr<AddUnaryLayer> layer()
  {
    auto l = make_shared<AddUnaryLayer>(*he, nn, add->index);
    l->init(*add);
    return l;
  }
};

} // namespace

TEST(AddUnaryLayerTest, WeightBroadcastOverBatch)
{
  DoubleTensor w = ramp({1, 4}, 0.5, 1);
  AddFixture f(2, w);
  auto l = f.layer();
  // Packed dim 1 holds the batch. The weight has one row there and the input two, so the weight is
  // repeated and the input stays as it is.
  EXPECT_EQ(l->getInfo().dimsToDupInOther, vector<int>{1});
  EXPECT_TRUE(l->getDimsDuplicated().empty());
  EXPECT_TRUE(l->getWeights().at(0)->getShape().getDim(1).isFullyDuplicated());

  DoubleTensor x = ramp({2, 4}, -2, 0.5);
  auto cx = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, x, f.shape, f.layout, 6));
  CTileTensor out(*f.he);
  l->forwardWrapper({cx}, out);
  expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), 1),
                    f.add->tcComputeForwardPlain({x}), 1e-6);

  // The weight gradient sums over the batch; the input gradient is the output gradient.
  DoubleTensor g = ramp({2, 4}, 1, 0.25);
  auto cg = TensorCircuitUtils::packLogicalTensor(*f.he, g, f.shape, f.layout, 6);
  vector<shared_ptr<CTileTensor>> grads;
  l->backwardWrapper(cg, {cx}, grads);
  // Clears what the node has stored, so the weight gradient read below comes from the next call
  // alone. That call returns the input gradient and leaves the weight gradient in the node.
  f.add->resetPlainGradients();
  vector<DoubleTensor> plain = f.add->tcComputeBackwardPlain(g, {x});
  expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(*grads.at(0), f.layout, 1), plain.at(0), 1e-6);
  // The rows of g are 1, 1.25, 1.5, 1.75 and 2, 2.25, 2.5, 2.75, so the one-row weight receives 3,
  // 3.5, 4, 4.5.
  DoubleTensor dW = TensorCircuitUtils::extractLogicalTensor(*l->getGradients().at(0), l->getWeightLayouts().at(0), 1);
  expectTensorsNear(dW, f.add->getPlainGradients().at(0), 1e-6);

  stringstream ss;
  l->save(ss);
  AddUnaryLayer loaded(*f.he, f.nn, f.add->index);
  loaded.load(ss);
  EXPECT_EQ(loaded.getInfo().dimsToDupInOther, vector<int>{1});
}

TEST(AddUnaryLayerTest, LargerWeightDuplicatesTheInput)
{
  DoubleTensor w = ramp({2, 4}, 0.5, 1);
  AddFixture f(1, w);
  auto l = f.layer();
  // Now the input has the single row and is duplicated along the batch. Its first value, -2, meets
  // 0.5 and 4.5 in the two weight rows, giving -1.5 and 2.5.
  EXPECT_EQ(l->getDimsDuplicated(), vector<int>{1});
  EXPECT_FALSE(l->requiresClear());
  DoubleTensor x = ramp({1, 4}, -2, 0.5);
  auto cx = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, x, f.shape, f.layout, 6));
  CTileTensor out(*f.he);
  l->forward({cx}, out);
  expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), 1),
                    f.add->tcComputeForwardPlain({x}), 1e-6);
}

TEST(AddUnaryLayerTest, DataFreeContextBuildsZeroWeight)
{
  DoubleTensor w = ramp({1, 4}, 0.5, 1);
  AddFixture f(2, w);
  auto empty = sim::empty(sim::requirement(8, 8));
  f.tc.setHeContext(*empty);
  AddUnaryLayer l(*empty, f.nn, f.add->index);
  l.init(*f.add);
  ASSERT_NE(l.getWeights().at(0), nullptr);
  EXPECT_EQ(l.getWeights().at(0)->getShape().getDim(0).getOriginalSize(), 4);
}

#include "ai/HeProfile.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"

TEST(AddUnaryLayerTest, UsedTilesAndMemoryEstimate)
{
  DoubleTensor w = ramp({1, 4}, 0.5, 1);
  AddFixture f(2, w);
  auto empty = sim::empty(sim::requirement(8, 8));
  // The context holds no data to measure, so the size of a plaintext tile at chain index 6 is
  // supplied as 1000 for the estimate to look up.
  empty->setEstimatedMeasures({{RunStats::getSizeKey(RunStats::OBJ_PTILE, 6, 8), 1000}});
  f.tc.setHeContext(*empty);
  AddUnaryLayer l(*empty, f.nn, f.add->index);
  l.init(*f.add);
  // The weight fits a single 4x2 tile, encoded at the input's chain index.
  EXPECT_EQ(l.getUsedTiles(), (map<int, int>{{6, 1}}));
  // Estimates are asked for only in a lazy mode.
  EXPECT_THROW(l.getEstimatedMemoryUsageBytes(), assert_error);
  HeProfile profile;
  profile.lazyMode = LAZY_ENCODING;
  // The layer built above picks up the new profile without another init: the call that just threw
  // now answers.
  f.nn.setProfile(profile);
  EXPECT_EQ(l.getEstimatedMemoryUsageBytes(), (pair<int64_t, int64_t>{1000, 8 * 4}));
  EXPECT_EQ(l.getEstimatedMemoryUsageBytesAlwaysAwakeLayer(), (pair<int64_t, int64_t>{0, 1000}));
}
