/*
 * Exercises the behaviour shared by the network layers, mostly through the input layer, the
 * simplest one to build. The fixture plans one input node at chain index 5, and layer() builds and
 * initializes a layer from it. The tests then cover the order of initialization, the checks on
 * input shapes and chain indexes, the choice of weight chain index, saving and loading, lazy-load
 * file names and verbose printing. Most refusals are checked by their exact message, so rewording
 * a message in the layer code breaks them.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/HeProfile.h"
#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

/// A network input [batch, 4] planned as a [2, 4] tile layout, fed to a second node.
struct InputFixture : LayerFixture
{
  shared_ptr<TcNode> input;
  // Each pair is the original size and the tile size; the tile sizes multiply to 2*4 = 8, the slot
  // count requested from the simulated context.
  TTShape shape = shapeOf({{2, 2}, {4, 4}});

  explicit InputFixture(bool fixedBatch = false, std::shared_ptr<HeContext> ctx = sim::mockup(sim::requirement(8, 8)))
      : LayerFixture(ctx)
  {
    input = tc.addNode(NODE_INPUT, {});
    input->name = "in";
    // A batch of 0 leaves the batch size open, while a fixed batch states the 2 that the packed
    // shape holds.
    input->inputShapes = {NnDataShape({fixedBatch ? 2 : 0, 4}, false, fixedBatch)};
    input->outputShape = input->inputShapes[0];
    plan(*input, shape, 5);
  }

  shared_ptr<InputLayer> layer()
  {
    auto l = make_shared<InputLayer>(*he, nn, 0);
    l->init(*input);
    return l;
  }

  DoubleTensor values() const
  {
    DoubleTensor t({2, 4});
    for (int i = 0; i < 8; ++i)
      t.data()[i] = i - 3.5;
    return t;
  }
};

} // namespace

TEST(HeLayerTest, IdentityAndStateChecks)
{
  InputFixture f;
  InputLayer l(*f.he, f.nn, 0);
  EXPECT_EQ(l.getTypeAndNameAsString(), "Input");
  EXPECT_EQ(errorOf([&] { l.validateInit(); }), "Layer has not been initialized yet");
  ostringstream out;
  EXPECT_EQ(errorOf([&] { l.save(out); }), "Layer has not been initialized yet");
  EXPECT_EQ(errorOf([&] { l.markInitWeights(); }), "Layer has not been initialized yet");
  // Marking the layer initialized says nothing about its weights, so the check that fails next is
  // the one on the weights. markInitWeights was refused just above because this step had not
  // happened yet.
  l.markInit();
  EXPECT_EQ(errorOf([&] { l.validateInitWeights(); }), "Layer weights have not been initialized yet");

  auto good = f.layer();
  EXPECT_EQ(good->getTypeAndNameAsString(), "Input (in)");
  EXPECT_EQ(errorOf([&] { good->validateNumInputs(2, 1); }),
            "Neural Network Input (in) layer expects 1 input(s), 2 given");
}

TEST(HeLayerTest, InputLayerPassesInputThrough)
{
  InputFixture f;
  auto l = f.layer();
  // The input node's own planned entry is taken unchanged.
  EXPECT_EQ(l->getExpectedInputsChainIndexes(), vector<int>{5});
  EXPECT_EQ(l->getExpectedInputsShapes().at(0), f.shape);
  EXPECT_EQ(l->getOutputLayout(), identityMapping(2));

  auto in = f.encrypt(f.shape, f.values(), 5);
  CTileTensor out(*f.he);
  l->forwardWrapper({in}, out);
  EXPECT_EQ(out.getChainIndex(), 5);
  EXPECT_EQ(out.getShape(), f.shape);
  EXPECT_EQ(f.decrypt(out).getFlattened(false), f.values().getFlattened(false));

  EXPECT_EQ(errorOf([&] { l->forward({in, in}, out); }),
            "Neural Network Input (in) layer expects 1 input(s), 2 given");
  // The plan asks for chain index 5, so an input that is one level lower is refused even though
  // its shape and values match.
  auto low = f.encrypt(f.shape, f.values(), 4);
  EXPECT_EQ(errorOf([&] { l->forward({low}, out); }), "Mismatching chain index of input, expecting 5, got 4");
  vector<shared_ptr<CTileTensor>> grads;
  EXPECT_EQ(errorOf([&] { l->backwardWrapper(out, {in}, grads); }), "HeLayer::backward method not implemented");
}

TEST(HeLayerTest, InputLayerRefusesNodeNotFirst)
{
  InputFixture f;
  // Two Flatten nodes follow the input, so the node given to the layer takes its input from
  // another computing node and cannot open the network.
  auto mid = f.tc.addNode(NODE_FLATTEN, {f.input});
  auto last = f.tc.addNode(NODE_FLATTEN, {mid});
  InputLayer l(*f.he, f.nn, last->index);
  EXPECT_EQ(errorOf([&] { l.init(*last); }), "Input layer must be a first layer of the NN");
  EXPECT_FALSE(l.isInitialized());
}

TEST(HeLayerTest, BatchDimensionMayDifferOnlyWithoutFixedBatch)
{
  TTShape expected = shapeOf({{4, 4}, {2, 2}});
  // The batch is the last dim here. Its original size shrinks from 2 to 1 while the tile size
  // stays 2, which passes only when the batch is not fixed.
  TTShape smallerBatch = shapeOf({{4, 4}, {1, 2}});
  EXPECT_NO_THROW(HeLayer::validateInputShapeInForward(smallerBatch, expected, false));
  EXPECT_EQ(errorOf([&] { HeLayer::validateInputShapeInForward(smallerBatch, expected, true); }),
            "Input shape does not equal expected at dim 1");
  EXPECT_EQ(errorOf([&] { HeLayer::validateInputShapeInForward(shapeOf({{4, 4}}), expected, false); }),
            "Mismatching number of dimensions of input");
  // An open batch frees the original size alone: a tile size of 4 against the expected 2 is still
  // refused.
  EXPECT_EQ(errorOf([&] { HeLayer::validateInputShapeInForward(shapeOf({{4, 4}, {2, 4}}), expected, false); }),
            "Input shape does not equal expected at batch dim (last dim): expecting the same tile sizes, num "
            "duplicated and interleaved");
  // Dim 0 is not the batch, so 3 against 4 fails although the batch is open.
  EXPECT_EQ(errorOf([&] { HeLayer::validateInputShapeInForward(shapeOf({{3, 4}, {2, 2}}), expected, false); }),
            "Input shape does not equal expected at dim 0");
}

TEST(HeLayerTest, ChainIndexAcceptedWhenManagedAutomatically)
{
  InputFixture f;
  auto l = f.layer();
  auto low = f.encrypt(f.shape, f.values(), 4);
  CTileTensor out(*f.he);
  // With this trait set, the index 4 that would be refused against the planned 5 is accepted,
  // since the scheme itself keeps the operands aligned.
  const_cast<HeTraits&>(f.he->getTraits()).automatically_manages_chain_indices = true;
  EXPECT_NO_THROW(l->forward({low}, out));
}

TEST(HeLayerTest, InputChainIndexValidation)
{
  InputFixture f;
  auto l = f.layer();
  int top = f.he->getTopChainIndex();
  // The value -1 stands for the top chain index; other values must lie between 0 and the top, so
  // -2 and top + 1 both throw.
  EXPECT_EQ(l->validateInputChainIndex(-1), top);
  EXPECT_EQ(l->validateInputChainIndex(3), 3);
  EXPECT_EQ(errorOf([&] { l->validateInputChainIndex(top + 1); }),
            "Illegal chain index value " + to_string(top + 1) + " where max is " + to_string(top));
  EXPECT_THROW(l->validateInputChainIndex(-2), invalid_argument);
}

TEST(HeLayerTest, AdjustedWeightChainIndex)
{
  InputFixture plain;
  auto l = plain.layer();
  // In this context, set up without bootstrapping, the weight keeps the chain index it is given.
  for (int ci : {2, 3, 5})
    EXPECT_EQ(l->getAdjustedWeightCi(ci, true), ci);

  InputFixture boot(false, sim::mockup(sim::requirement(8, 12, true, 3)));
  auto b = boot.layer();
  int m = boot.he->getMinChainIndexForBootstrapping();
  int a = boot.he->getChainIndexAfterBootstrapping();
  ASSERT_EQ(m, 3);
  // The cases below tell the two levels apart only if bootstrapping raises the chain index.
  ASSERT_GT(a, m);
  struct Case
  {
    int ci;
    bool mult;
    int expected;
  };
  // With the minimum m = 3, an input at 3 stays there unless a multiplication follows, which needs
  // the raised index a. An input at 2 is already below the minimum and gives a - 1 even without
  // the multiplication. At m + 1 = 4 one multiplication still fits, so the index is kept.
  for (Case c : {Case{3, false, 3}, Case{3, true, a}, Case{2, false, a - 1}, Case{m + 1, true, m + 1}})
    EXPECT_EQ(b->getAdjustedWeightCi(c.ci, c.mult), c.expected) << c.ci << " " << c.mult;
}

TEST(HeLayerTest, SaveAndLoadKeepInputsAndLayouts)
{
  InputFixture f;
  auto l = f.layer();
  stringstream ss;
  l->save(ss);
  // The layer is built with index 7 on purpose: load must replace it with the saved index 0, along
  // with the name, shapes and layouts.
  InputLayer loaded(*f.he, f.nn, 7);
  loaded.load(ss);
  EXPECT_TRUE(loaded.isWeightsInitialized());
  EXPECT_EQ(loaded.getLayerIndex(), 0);
  EXPECT_EQ(loaded.getName(), "in");
  EXPECT_EQ(loaded.getExpectedInputsShapes(), l->getExpectedInputsShapes());
  EXPECT_EQ(loaded.getExpectedInputsChainIndexes(), l->getExpectedInputsChainIndexes());
  EXPECT_EQ(loaded.getInputLayouts(), l->getInputLayouts());
  EXPECT_EQ(loaded.getInputShapes(), l->getInputShapes());
  EXPECT_EQ(loaded.getOutputLayout(), l->getOutputLayout());

  auto clone = l->shallowClone();
  EXPECT_EQ(clone->getExpectedInputsShapes(), l->getExpectedInputsShapes());
  EXPECT_TRUE(clone->isInitialized());
}

TEST(HeLayerTest, InputShapeForEncodingUsesUnknownBatch)
{
  InputFixture f;
  auto l = f.layer();
  TTShape s = l->getInputShapeForEncoding(0);
  ASSERT_EQ(s.getNumDims(), 2);
  EXPECT_EQ(s.getDim(1).getOriginalSize(), 4);
  // Dim 0 is the open batch, so its tile size is checked and its original size is not.
  EXPECT_EQ(s.getDim(0).getTileSize(), 2);
  EXPECT_NO_THROW(l->validateInputShapesInInit());
}

TEST(HeLayerTest, InitPackingChecks)
{
  NnDataShape plain({0, 4}, false, false);
  TensorDimensionMapping id = identityMapping(2);
  EXPECT_NO_THROW(HeLayer::validateInputShapeInInit(id, shapeOf({{2, 2}, {4, 4}}), plain));
  // The packed dim holds 3 features where the node's shape declares 4.
  EXPECT_THROW(HeLayer::validateInputShapeInInit(id, shapeOf({{2, 2}, {3, 4}}), plain), assert_error);
  // The mapping covers two packed dims but the shape has one.
  EXPECT_THROW(HeLayer::validateInputShapeInInit(id, shapeOf({{2, 2}}), plain), assert_error);
  TTShape duplicatedBatch = shapeOf({{1, 2}, {4, 4}});
  // A batch of one value repeated over both slots is refused, even though its sizes fit the open
  // batch.
  duplicatedBatch.getDim(0).setNumDuplicated(2);
  EXPECT_THROW(HeLayer::validateInputShapeInInit(id, duplicatedBatch, plain), assert_error);
}

TEST(HeLayerTest, WeightLazyLoadFileName)
{
  InputFixture f;
  InputLayer l(*f.he, f.nn, 3);
  EXPECT_EQ(l.getWeightLazyLoadFile(1), "/layer_id_3_weight_id_1");
  // The file name is built at each call, so a profile set after the layer was constructed still
  // puts its directory in front.
  HeProfile profile;
  profile.lazyLoadDir = "/tmp/w";
  f.nn.setProfile(profile);
  EXPECT_EQ(l.getWeightLazyLoadFile(0), "/tmp/w/layer_id_3_weight_id_0");
}

TEST(HeLayerTest, VerboseForwardPrintsTheRunCycle)
{
  InputFixture f;
  auto l = f.layer();
  auto in = f.encrypt(f.shape, f.values(), 5);
  CTileTensor out(*f.he);
  // The layer reads the verbosity from the network's configuration at run time, so it can be
  // raised for one forward and lowered for the next on the same layer.
  f.nn.getConfig().verbosity = 1;
  testing::internal::CaptureStdout();
  l->forwardWrapper({in}, out);
  string printed = testing::internal::GetCapturedStdout();
  f.nn.getConfig().verbosity = 0;
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(printed.rfind("\n=== [forward] Starting node -1: Input (in)\n1 Inputs:\n", 0), 0u) << printed;
  EXPECT_NE(printed.find("   From NN Input"), string::npos);
  EXPECT_NE(printed.find("       Mapping:: TT-Mapping="), string::npos);
  EXPECT_LT(printed.find("Actions:"), printed.find("   Output"));

  // Nothing is printed at verbosity 0.
  testing::internal::CaptureStdout();
  l->forwardWrapper({in}, out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
