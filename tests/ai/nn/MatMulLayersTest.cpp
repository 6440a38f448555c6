/*
 * Checks matrix products of an encrypted input with a weight, and of two encrypted inputs. Each
 * test builds the nodes by hand, plans shapes, layouts and chain indexes, lets init choose a
 * multiplication method, and compares the unpacked product with the node's clear computation.
 * Plain mode multiplies and sums along a shared packed dim, and transformer mode uses the
 * diagonalized methods and can also run backward. The last test keeps the weights out of memory
 * between forwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "ai/HeProfile.h"
#include "ai/ModelMode.h"
#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/MatMulLayers.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/MatMulNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/DoubleTensorOperators.h"

using namespace std;
using namespace ulvarix;

namespace {

// Fills the tensor in storage order with an arithmetic sequence, so all entries differ whenever
// the step is not 0: ramp({2, 4}, 0.5, 0.5) runs from 0.5 to 4.
DoubleTensor ramp(const vector<int>& shape, double start, double step)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = start + step * i;
  return t;
}

} // namespace

TEST(MatMulLayersTest, WeightByMultiplyAndSum)
{
  LayerFixture f(sim::mockup(sim::requirement(16, 8)));
  f.tc.getConfig().encryptedParameters = false;
  // The input's 2 rows and 4 columns sit in packed dims 0 and 1, and packed dim 2 is left free for
  // the 2 columns of the weight. The tile sizes multiply to 2*4*2 = 16 slots.
  TTShape shape = shapeOf({{2, 2}, {4, 4}, {1, 2}});
  TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({0, 1, -1});
  auto in = f.tc.addNode(NODE_INPUT, {});
  LayerFixture::plan(*in, shape, 6);
  in->outputMetadata.tensorDimensionMapping = layout;
  auto node = dynamic_pointer_cast<MatMulUnaryNode>(f.tc.addNode(NODE_MATMUL_UNARY, {in}));
  // The product is input times weight, [2, 4] by [4, 2], so the shared size of 4 is the input's
  // last dim.
  node->weightFirst = false;
  node->inputShapes = {NnDataShape({2, 4}, false, true)};
  DoubleTensor w = ramp({4, 2}, -1, 0.25);
  node->setPlainWeightShape(0, {4, 2});
  node->setPlainWeight(0, w);
  // The input arrives at twice its clear value and the output has to come out at 4 times the clear
  // product. The layer therefore has to bring in the remaining factor of 2 itself.
  node->inputScaleFactors = {2};
  node->outputMetadata.scale = 4;

  MatMulUnaryLayer l(*f.he, f.nn, node->index);
  l.init(*node);
  EXPECT_EQ(l.getMatMulMethod(), MULTIPLY_AND_SUM);
  // Both operands are stretched to the same packed shape before multiplying. The weight is
  // repeated along the input's rows in packed dim 0, the input is repeated along the weight's
  // columns in packed dim 2, and the sum runs over the shared dim 1.
  EXPECT_EQ(l.getInfo().dimsToDupInOther, vector<int>{0});
  EXPECT_EQ(l.getDimsDuplicated(), vector<int>{2});
  EXPECT_EQ(l.getDimSummedOver(), 1);
  EXPECT_EQ(l.getInfo().permToApplyOnOther, (vector<int>{2, 0, 1}));
  // Summing frees packed dim 1, which leaves the result's rows in packed dim 0 and its columns in
  // packed dim 2.
  EXPECT_EQ(l.getOutputLayout(), TensorDimensionMapping::createFromPerm({0, -1, 1}));
  // The weight is encoded at the input's chain index, ready to be multiplied with it.
  EXPECT_EQ(l.getWeights().at(0)->getChainIndex(), 6);

  DoubleTensor x = ramp({2, 4}, 0.5, 0.5);
  DoubleTensor scaled = x;
  // The packed input must carry the factor of 2 declared in inputScaleFactors; the clear
  // computation below gets the unscaled values, and the scale of 4 is taken out when the output is
  // unpacked.
  scaled.multiplyScalar(2);
  CTileTensor out(*f.he);
  l.forwardWrapper({make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, scaled, shape, layout, 6))},
                   out);
  expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 4),
                    node->tcComputeForwardPlain({x}), 1e-6);

  stringstream ss;
  l.save(ss);
  MatMulUnaryLayer loaded(*f.he, f.nn, node->index);
  loaded.load(ss);
  EXPECT_EQ(loaded.getMatMulMethod(), MULTIPLY_AND_SUM);
  vector<shared_ptr<CTileTensor>> grads;
  // This method offers no backward pass, and the call must say so by throwing.
  EXPECT_THROW(l.backward(out, {}, grads), runtime_error);
}

TEST(MatMulLayersTest, TwoEncryptedInputsByMultiplyAndSum)
{
  LayerFixture f(sim::mockup(sim::requirement(16, 8)));
  auto in = f.tc.addNode(NODE_INPUT, {});
  auto a = f.tc.addNode(NODE_FLATTEN, {in});
  auto b = f.tc.addNode(NODE_FLATTEN, {in});
  // The two layouts already fit together: the shared size of 4 is in packed dim 1 of both, the
  // rows of the first are in dim 0 where the second is free, and the columns of the second are in
  // dim 2 where the first is free. No operand has to be rearranged, which the check on reordering
  // confirms.
  TTShape shapeA = shapeOf({{2, 2}, {4, 4}, {1, 2}}), shapeB = shapeOf({{1, 2}, {4, 4}, {2, 2}});
  LayerFixture::plan(*a, shapeA, 6);
  a->outputMetadata.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({0, 1, -1});
  LayerFixture::plan(*b, shapeB, 6);
  b->outputMetadata.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({-1, 0, 1});
  auto node = dynamic_pointer_cast<MatMulBinaryNode>(f.tc.addNode(NODE_MATMUL_BINARY, {a, b}));
  node->inputShapes = {NnDataShape({2, 4}, false, true), NnDataShape({4, 2}, false, true)};
  node->inputScaleFactors = {1, 1};
  node->outputMetadata.scale = 1;

  MatMulBinaryLayer l(*f.he, f.nn, node->index);
  l.init(*node);
  // One multiplication is the only step that uses up a level, since repeating values and summing
  // them cost none.
  EXPECT_EQ(l.getConsumedDepth(), 1);
  EXPECT_FALSE(l.shouldReorderDimsAndModifyTileLayoutOfOther());
  EXPECT_EQ(l.getInfo().opDim, 1);
  DoubleTensor x = ramp({2, 4}, -1, 0.25), y = ramp({4, 2}, 0.5, -0.125);
  auto cx = make_shared<CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*f.he, x, shapeA, a->outputMetadata.tensorDimensionMapping, 6));
  auto cy = make_shared<CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*f.he, y, shapeB, b->outputMetadata.tensorDimensionMapping, 6));
  CTileTensor out(*f.he);
  l.forward({cx, cy}, out);
  expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 1),
                    node->tcComputeForwardPlain({x, y}), 1e-6);

  // Training runs only in transformer mode.
  vector<shared_ptr<CTileTensor>> grads;
  EXPECT_THROW(l.backward(out, {cx, cy}, grads), assert_error);
}

namespace {

/// A transformer-mode weight product on an input of original dims {1, s, d} held as packed {d, s, batch}.
struct TransformerMatMulCase
{
  int s, d, cols;
  vector<pair<int, int>> tiles;
  // The first flag selects a layout that spreads one logical dim over two packed dims. The second
  // turns on training with encrypted weights, and with it the backward part of the test.
  bool general, fit;
  MatMulMethod method;
  int complexMode = TRANSFORMER_COMPLEX_PACKED_COMMON_DIM;
};

// Copies the process-wide flags when created and puts them back when destroyed. This also covers a
// failed ASSERT, which returns from the test early, so a changed flag does not leak into other
// tests.
struct FlagRestorer
{
  InternalFlags saved = ulvarixInternalFlags();
  ~FlagRestorer() { ulvarixInternalFlags() = saved; }
};

} // namespace

TEST(MatMulLayersTest, TransformerWeightProductMatchesClearForward)
{
  const TransformerMatMulCase cases[] = {
      // The hidden dim split over packed dims 2 and 0; eight columns move into packed dim 2.
      {2, 8, 8, {{4, 4}, {2, 2}, {2, 2}}, true, false, DIAGONALIZED_MAT_VEC},
      {4, 4, 4, {{4, 4}, {4, 4}, {1, 1}}, false, true, DIAGONALIZED_MAT_MAT},
      {2, 8, 4, {{8, 8}, {2, 2}, {1, 1}}, false, false, DIAGONALIZED_MAT_VEC, TRANSFORMER_COMPLEX_PACKED_NONE},
      // A free packed dim of original size 1 receives moved columns; the output merges them back.
      {2, 8, 8, {{8, 4}, {2, 2}, {1, 2}}, false, false, DIAGONALIZED_MAT_VEC, TRANSFORMER_COMPLEX_PACKED_NONE},
      {2, 8, 4, {{8, 8}, {2, 2}, {1, 1}}, false, false, DIAGONALIZED_MAT_VEC, TRANSFORMER_COMPLEX_PACKED_OTHER_DIM},
      {2, 8, 8, {{8, 4}, {2, 2}, {1, 2}}, false, false, DIAGONALIZED_MAT_VEC, TRANSFORMER_COMPLEX_PACKED_OTHER_DIM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.d) + "x" + to_string(c.cols) + " fit " + to_string(c.fit) + " complex " +
                 to_string(c.complexMode));
    // Must be created before the next line changes the flag, or it would save the changed value.
    FlagRestorer restore;
    ulvarixInternalFlags().transformerComplexPackedMode = c.complexMode;
    LayerFixture f(sim::mockup(sim::requirement(16, 8)));
    f.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
    f.tc.getConfig().encryptedParameters = c.fit;
    HeProfile profile;
    profile.fitMode = c.fit;
    f.nn.setProfile(profile);
    TTShape shape = shapeOf(c.tiles);
    // A permutation gives each packed dim one logical dim, so it cannot describe the split case.
    // There the batch of 1 takes no packed dim, and the hidden size of 8 is spread over packed
    // dims 2 and 0, with sizes 2*4 = 8.
    TensorDimensionMapping layout = c.general
                                        ? TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3)
                                        : TensorDimensionMapping::createFromPerm({2, 1, 0});
    auto in = f.tc.addNode(NODE_INPUT, {});
    LayerFixture::plan(*in, shape, 6);
    in->outputMetadata.tensorDimensionMapping = layout;
    auto node = dynamic_pointer_cast<MatMulUnaryNode>(f.tc.addNode(NODE_MATMUL_UNARY, {in}));
    node->weightFirst = false;
    node->inputShapes = {NnDataShape({1, c.s, c.d}, false, true)};
    DoubleTensor w = ramp({c.d, c.cols}, -1, 0.125);
    node->setPlainWeightShape(0, {c.d, c.cols});
    node->setPlainWeight(0, w);
    node->inputScaleFactors = {1};
    node->outputMetadata.scale = 1;

    MatMulUnaryLayer l(*f.he, f.nn, node->index);
    l.init(*node);
    // The expected method is part of each case: the training case uses the matrix by matrix form,
    // and the others use the matrix by vector form.
    EXPECT_EQ(l.getMatMulMethod(), c.method);
    DoubleTensor x = ramp({1, c.s, c.d}, 0.5, 0.25);
    CTileTensor out(*f.he);
    l.forwardWrapper({make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, x, shape, layout, 6))},
                     out);
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 1),
                      node->tcComputeForwardPlain({x}), 1e-6);
    // Only the training case goes on to the backward pass.
    if (!c.fit)
      continue;
    // dL/dX = G W^T and dL/dW = X^T G.
    DoubleTensor g = ramp({1, c.s, c.cols}, 0.25, 0.03125);
    // Packing the gradient in the input's shape works because in the training case the weight is
    // square: with 4 columns and a hidden size of 4, the output fills the same packed shape as the
    // input.
    auto cg = TensorCircuitUtils::packLogicalTensor(*f.he, g, shape, l.getOutputLayout(), 6);
    DoubleTensor wt = w, xt = x, gx, gw;
    // The weight has no batch dim, so its two dims are swapped directly, while the input's batch
    // in dim 0 has to stay in place.
    wt.transpose(0, 1);
    xt.transpose(1, 2);
    DoubleTensorOperators::broadcastingMatMul(g, wt, gx);
    DoubleTensorOperators::broadcastingMatMul(xt, g, gw);
    auto cx = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, x, shape, layout, 6));
    vector<shared_ptr<CTileTensor>> grads;
    // Clears the stored weight gradient, so that the value read after backward comes from this one
    // call.
    l.resetGradients();
    l.backward(cg, {cx}, grads);
    ASSERT_EQ(grads.size(), 1u);
    // The input's gradient is returned through grads in the input's own layout, while the weight's
    // gradient stays in the layer and is read with the weight's layout.
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(*grads[0], layout, 1), gx, 1e-6);
    DoubleTensor weightGrad = TensorCircuitUtils::extractLogicalTensor(*l.getGradients().at(0), l.getWeightLayouts().at(0), 1);
    // Both gradients are brought to the weight's plain [d, cols] shape, which removes the batch
    // dim of 1 that the clear product still has.
    weightGrad.reshape({c.d, c.cols}, false, false);
    gw.reshape({c.d, c.cols}, false, false);
    expectTensorsNear(weightGrad, gw, 1e-6);
  }
}

TEST(MatMulLayersTest, TransformerTwoInputProductAndTraining)
{
  // The other operand either arrives in the stable layout or needs a transposition into it: a diagonal one when
  // its scale already matches, a remap that also rescales it otherwise.
  struct Case
  {
    vector<int> otherPerm;
    double ratio;
  };
  // The three cases take the different routes for the second operand: already in place, transposed
  // at matching scale, and transposed with a factor of 2 to make up.
  for (const Case& c : {Case{{2, 1, 0}, 1}, Case{{1, 2, 0}, 1}, Case{{1, 2, 0}, 2}}) {
    const vector<int>& otherPerm = c.otherPerm;
    SCOPED_TRACE(to_string(otherPerm[0]) + " ratio " + to_string(c.ratio));
    LayerFixture f(sim::mockup(sim::requirement(16, 8)));
    f.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
    auto in = f.tc.addNode(NODE_INPUT, {});
    auto a = f.tc.addNode(NODE_FLATTEN, {in});
    auto b = f.tc.addNode(NODE_FLATTEN, {in});
    TTShape shape = shapeOf({{4, 4}, {4, 4}, {1, 1}});
    LayerFixture::plan(*a, shape, 7);
    a->outputMetadata.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({2, 1, 0});
    LayerFixture::plan(*b, shape, 7);
    b->outputMetadata.tensorDimensionMapping = TensorDimensionMapping::createFromPerm(otherPerm);
    auto node = dynamic_pointer_cast<MatMulBinaryNode>(f.tc.addNode(NODE_MATMUL_BINARY, {a, b}));
    node->inputShapes = {NnDataShape({1, 4, 4}, false, true), NnDataShape({1, 4, 4}, false, true)};
    node->otherScaleRatio = c.ratio;
    // The second operand arrives divided by the ratio, and the layer multiplies it back. With a
    // ratio of 2 it comes in at 0.5 of its value, and the output still has scale 1.
    node->inputScaleFactors = {1, 1 / c.ratio};
    node->outputMetadata.scale = 1;

    MatMulBinaryLayer l(*f.he, f.nn, node->index);
    l.init(*node);
    // The depth is 3 in all three cases, including the one in which the second operand needs no
    // transposition, so the output level does not depend on the route.
    EXPECT_EQ(l.getConsumedDepth(), 3);
    // Layout {1, 2, 0} has the last two logical dims the other way round from {2, 1, 0}, so packed
    // dims 0 and 1 are swapped and the batch in packed dim 2 stays.
    EXPECT_EQ(l.getInfo().permToApplyOnOther, otherPerm[0] == 1 ? (vector<int>{1, 0, 2}) : (vector<int>{0, 1, 2}));
    EXPECT_EQ(l.shouldReorderDimsAndModifyTileLayoutOfOther(), otherPerm[0] == 1);
    DoubleTensor x = ramp({1, 4, 4}, -1, 0.125), y = ramp({1, 4, 4}, 0.5, -0.0625);
    auto cx = make_shared<CTileTensor>(
        TensorCircuitUtils::packLogicalTensor(*f.he, x, shape, a->outputMetadata.tensorDimensionMapping, 7));
    DoubleTensor scaledY = y;
    // Only the packed copy is scaled; the clear computation below takes the unscaled y, as the
    // node's scale factors describe the encrypted side.
    scaledY.multiplyScalar(1 / c.ratio);
    auto cy = make_shared<CTileTensor>(
        TensorCircuitUtils::packLogicalTensor(*f.he, scaledY, shape, b->outputMetadata.tensorDimensionMapping, 7));
    CTileTensor out(*f.he);
    l.forward({cx, cy}, out);
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 1),
                      node->tcComputeForwardPlain({x, y}), 1e-6);
    // The backward check is limited to the cases in which both operands arrive at scale 1.
    if (c.ratio != 1)
      continue;

    // dL/dX = G Y^T and dL/dY = X^T G.
    DoubleTensor g = ramp({1, 4, 4}, 0.25, 0.03125);
    auto cg = TensorCircuitUtils::packLogicalTensor(*f.he, g, shape, l.getOutputLayout(), 7);
    DoubleTensor xt = x, yt = y, gx, gy;
    xt.transpose(1, 2);
    yt.transpose(1, 2);
    DoubleTensorOperators::broadcastingMatMul(g, yt, gx);
    DoubleTensorOperators::broadcastingMatMul(xt, g, gy);
    // Starts with five empty entries to check that backward sets the size itself: exactly two
    // gradients must remain, one for each operand.
    vector<shared_ptr<CTileTensor>> grads(5);
    l.backward(cg, {cx, cy}, grads);
    ASSERT_EQ(grads.size(), 2u);
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(*grads[0], a->outputMetadata.tensorDimensionMapping, 1),
                      gx, 1e-6);
    // The gradient has to come back in the layout in which the second operand arrived, even when
    // forward transposed it first.
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(*grads[1], b->outputMetadata.tensorDimensionMapping, 1),
                      gy, 1e-6);
  }
}

// Runs a weight product whose weights are dropped from memory while they are not in use, either
// stored in a file or encoded again when needed. After init and after each forward the weight must
// hold no tiles, and the result must still match the clear computation.
TEST(MatMulLayersTest, LazyWeightsSleepBetweenForwards)
{
  struct Case
  {
    LazyMode mode;
    bool encrypted;
  };
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running at the same time from writing to the
  // same files.
  fs::path dir = fs::temp_directory_path() / ("ulvarix_lazy_" + to_string(getpid()));
  fs::create_directories(dir);
  // Loading from a file is tried with encrypted and with plain weights, while encoding on demand
  // is tried with plain weights alone.
  for (const Case& c : {Case{LAZY_LOADING, true}, Case{LAZY_LOADING, false}, Case{LAZY_ENCODING, false}}) {
    SCOPED_TRACE(to_string(c.mode) + " encrypted " + to_string(c.encrypted));
    LayerFixture f(sim::mockup(sim::requirement(16, 8)));
    f.tc.getConfig().encryptedParameters = c.encrypted;
    HeProfile profile;
    profile.lazyMode = c.mode;
    profile.lazyLoadDir = dir.string();
    // The profile has to be in place before init, which is where the weights are created and
    // already put to sleep.
    f.nn.setProfile(profile);
    TTShape shape = shapeOf({{2, 2}, {4, 4}, {1, 2}});
    TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({0, 1, -1});
    auto in = f.tc.addNode(NODE_INPUT, {});
    LayerFixture::plan(*in, shape, 6);
    in->outputMetadata.tensorDimensionMapping = layout;
    auto node = dynamic_pointer_cast<MatMulUnaryNode>(f.tc.addNode(NODE_MATMUL_UNARY, {in}));
    node->weightFirst = false;
    node->inputShapes = {NnDataShape({2, 4}, false, true)};
    node->setPlainWeightShape(0, {4, 2});
    node->setPlainWeight(0, ramp({4, 2}, -1, 0.25));
    node->inputScaleFactors = {1};
    node->outputMetadata.scale = 1;

    MatMulUnaryLayer l(*f.he, f.nn, node->index);
    l.init(*node);
    // A reference to the layer's own weight, not a copy, so the later checks see what forward did
    // to that same object. It stays valid while the layer holds the weight.
    const TileTensor& w = *l.getWeights().at(0);
    EXPECT_EQ(w.getNumHeldTiles(), 0);
    if (c.mode == LAZY_LOADING) {
      // The layer index and weight number are both part of the name, so the weights of several
      // layers can share one directory.
      EXPECT_EQ(w.getLazyLoadFile(), (dir / ("layer_id_" + to_string(node->index) + "_weight_id_0")).string());
    }
    DoubleTensor x = ramp({2, 4}, 0.5, 0.5);
    auto cx = make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, x, shape, layout, 6));
    // The second pass shows that a weight released after the first forward can be brought back and
    // used again.
    for (int pass = 0; pass < 2; ++pass) {
      CTileTensor out(*f.he);
      l.forwardWrapper({cx}, out);
      expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 1),
                        node->tcComputeForwardPlain({x}), 1e-6);
      EXPECT_EQ(w.getNumHeldTiles(), 0);
    }
  }
  fs::remove_all(dir);
}
