/*
 * Tests the encrypted convolution layer in its two packings against the clear convolution. In
 * image-to-column packing the client repeats the pixels of a window for each filter; in batch
 * packing a pixel has its own tile and the samples share its slots. ConvFixture builds the node,
 * and the tile shape given to it decides the mode. Results of both modes are brought to one row
 * per sample before comparing. Further tests cover refused inputs and the memory estimate.
 */
#include <gtest/gtest.h>

#include "ai/HeProfile.h"
#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/ConvolutionLayer.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

/// Two 3x3 single-channel images convolved by two 2x2 filters with stride 1.
struct ConvFixture : LayerFixture
{
  shared_ptr<TcNode> in;
  shared_ptr<ConvolutionNode> conv;
  TTShape inShape;

  // The order matters: the input's shape is settled before the convolution is added, and the
  // convolution is validated before its weights are set. Weight 0 holds the filters and weight 1
  // the bias.
  ConvFixture(const TTShape& shape, bool bias = true, vector<double> perFeature = {}) : inShape(shape)
  {
    tc.getConfig().encryptedParameters = false;
    tc.getConfig().channelsLast = true;
    in = tc.addNode(NODE_INPUT, {});
    in->inputShapes = {NnDataShape({0, 3, 3, 1}, true, false)};
    in->stepValidateAndInitPlainInfo();
    conv = dynamic_pointer_cast<ConvolutionNode>(tc.addNode(CONV_2D_NODE, {in}));
    conv->kernelRows = conv->kernelCols = 2;
    conv->strideRows = conv->strideCols = 1;
    conv->paddingMode = PADDING_VALID;
    conv->numFilters = 2;
    conv->hasBias = bias;
    conv->stepValidateAndInitPlainInfo();
    DoubleTensor f({2, 2, 1, 2});
    for (int i = 0; i < f.size(); ++i)
      f.data()[i] = 0.25 * i - 0.75;
    conv->setPlainWeight(0, f);
    if (bias)
      conv->setPlainWeight(1, tensorOf({1, 2}, {0.5, -1}));
    conv->inputScaleFactors = {1};
    conv->outputMetadata.scale = 1;
    conv->outputPerFeatureScaleFactors = perFeature;
    in->outputMetadata.ttShape = shape;
    in->outputMetadata.tensorDimensionMapping = TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST;
    in->outputMetadata.chainIndex = 6;
  }

  shared_ptr<ConvolutionLayer> layer()
  {
    auto l = make_shared<ConvolutionLayer>(*he, nn, conv->index);
    l->init(*conv);
    return l;
  }

  // The second sample grows by 0.2 per pixel and the first by 0.1, so mixing up samples changes
  // the result.
  DoubleTensor images() const
  {
    DoubleTensor x({2, 3, 3, 1});
    for (int b = 0; b < 2; ++b)
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
          x.at(b, r, c, 0) = 0.1 * (b + 1) * (r * 3 + c) - 0.3;
    return x;
  }

  /// The client's image-to-column form: [window pixel, position * filters + filter, batch].
  DoubleTensor imageToCol(const DoubleTensor& x) const
  {
    // A 2x2 window fits a 3x3 image at 4 positions, with p / 2 as its top row and p % 2 as its
    // left column. For p = 3, k = 1, c = 0 the pixel at row 2, column 1 goes to row 2 of columns 6
    // and 7, one per filter.
    DoubleTensor res({4, 8, 2});
    for (int b = 0; b < 2; ++b)
      for (int p = 0; p < 4; ++p)
        for (int f = 0; f < 2; ++f)
          for (int k = 0; k < 2; ++k)
            for (int c = 0; c < 2; ++c)
              res.at(k * 2 + c, p * 2 + f, b) = x.at(b, p / 2 + k, p % 2 + c, 0);
    return res;
  }

  /// The clear convolution flattened per sample, filter fastest.
  DoubleTensor expected() const
  {
    DoubleTensor out = conv->tcComputeForwardPlain({images()});
    out.reshape({2, 8}, false, false);
    return out;
  }

  DoubleTensor logicalOutput(const CTileTensor& out, const HeLayer& l) const
  {
    // The scale passed is 1, so scales per feature remain in the returned values.
    DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 1);
    res.reshape({2, 8}, false, false);
    return res;
  }
};

} // namespace

TEST(ConvolutionLayerTest, ImageToColumnPacking)
{
  // Tile sizes 4, 2 and 1 give 8 slots: a tile holds one window for both filters, for one sample.
  ConvFixture f(shapeOf({{4, 4}, {8, 2}, {2, 1}}));
  auto l = f.layer();
  EXPECT_FALSE(l->isBatchPackingMode());
  EXPECT_EQ(l->getOutputLayout(), TENSOR_DIM_MAPPING_XB);
  auto x = f.encrypt(f.inShape, f.imageToCol(f.images()), 6);
  CTileTensor out(*f.he);
  l->forwardWrapper({x}, out);
  expectTensorsNear(f.logicalOutput(out, *l), f.expected(), 1e-6);
  TTShape enc = l->getInputShapeForEncoding(0);
  EXPECT_EQ(enc.getDim(0).getOriginalSize(), 4);
  EXPECT_EQ(enc.getDim(1).getOriginalSize(), 8);
  // The batch dim is left open, unlike the two dims that follow from the image and the filters.
  EXPECT_TRUE(enc.getDim(2).isIncomplete());
}

TEST(ConvolutionLayerTest, BatchPacking)
{
  ConvFixture f(shapeOf({{3, 1}, {3, 1}, {2, 8}}));
  auto l = f.layer();
  EXPECT_TRUE(l->isBatchPackingMode());
  DoubleTensor x = f.images();
  // Turns [batch, row, column, channel] into [row, column, batch, channel]; the reshape then drops
  // the channel of size 1.
  x.reorderDims({1, 2, 0, 3});
  x.reshape({3, 3, 2}, false, false);
  auto cx = f.encrypt(f.inShape, x, 6);
  CTileTensor out(*f.he);
  l->forward({cx}, out);
  expectTensorsNear(f.logicalOutput(out, *l), f.expected(), 1e-6);
}

TEST(ConvolutionLayerTest, WithoutBiasAndWithPerFeatureScales)
{
  ConvFixture f(shapeOf({{4, 4}, {8, 2}, {2, 1}}), false, {2, 0.5});
  auto l = f.layer();
  EXPECT_EQ(l->getWeights().at(1), nullptr);
  CTileTensor out(*f.he);
  l->forward({f.encrypt(f.inShape, f.imageToCol(f.images()), 6)}, out);
  DoubleTensor res = f.logicalOutput(out, *l);
  DoubleTensor exp = f.expected();
  // The filter runs fastest along j, so even columns carry scale 2 and odd ones 0.5.
  for (int b = 0; b < 2; ++b)
    for (int j = 0; j < 8; ++j)
      EXPECT_NEAR(res.at(b, j), exp.at(b, j) * (j % 2 == 0 ? 2 : 0.5), 1e-6);
}

TEST(ConvolutionLayerTest, Refusals)
{
  // Tile sizes 4, 4 and 1 make 16 slots.
  ConvFixture wrongSlots(shapeOf({{4, 4}, {8, 4}, {2, 1}}));
  EXPECT_EQ(errorOf([&] { wrongSlots.layer(); }), "Convolution input shape must have 8 slots");
  // The slot count is right here, 4 * 2 * 1 = 8, but a 2x2 window needs size 4 in dim 0.
  ConvFixture wrongDim(shapeOf({{3, 4}, {8, 2}, {2, 1}}));
  EXPECT_EQ(errorOf([&] { wrongDim.layer(); }), "Convolution input shape does not equal expected at dim 0");
  ConvFixture wrongMapping(shapeOf({{4, 4}, {8, 2}, {2, 1}}));
  wrongMapping.in->outputMetadata.tensorDimensionMapping = TENSOR_DIM_MAPPING_XYB_C;
  EXPECT_EQ(errorOf([&] { wrongMapping.layer(); }),
            "Convolution layer of image to column packing must have an input in XYB__C dimension mapping");

  ConvFixture deep(shapeOf({{4, 4}, {8, 2}, {2, 1}}));
  auto second = dynamic_pointer_cast<ConvolutionNode>(deep.tc.addNode(CONV_2D_NODE, {deep.conv}));
  ConvolutionLayer l(*deep.he, deep.nn, second->index);
  EXPECT_EQ(errorOf([&] { l.init(*second); }),
            "Convolution layer of image to column packing must be the first layer of the NN");
  EXPECT_THROW(deep.layer()->getInputShapeForEncoding(1), assert_error);
}

TEST(ConvolutionLayerTest, MemoryEstimateAddsWeightsOnlyInBatchPacking)
{
  const pair<TTShape, bool> cases[] = {{shapeOf({{4, 4}, {8, 2}, {2, 1}}), false},
                                       {shapeOf({{3, 1}, {3, 1}, {2, 8}}), true}};
  for (const auto& [shape, batch] : cases) {
    SCOPED_TRACE(batch);
    ConvFixture f(shape);
    auto empty = sim::empty(sim::requirement(8, 8));
    map<string, long long> measures;
    // Covers chain indexes 0 to 8 so that a weight finds its measure wherever it is encoded. At
    // 1000 bytes a tile, the estimate is 1000 times the tile count.
    for (int ci = 0; ci <= 8; ++ci)
      measures[RunStats::getSizeKey(RunStats::OBJ_PTILE, ci, 8)] = 1000;
    empty->setEstimatedMeasures(measures);
    f.tc.setHeContext(*empty);
    HeProfile profile;
    profile.lazyMode = LAZY_LOADING;
    f.nn.setProfile(profile);
    ConvolutionLayer l(*empty, f.nn, f.conv->index);
    l.init(*f.conv);
    EXPECT_EQ(l.isBatchPackingMode(), batch);
    int64_t filters = 1000 * l.getWeights().at(0)->getNumUsedTiles();
    int64_t bias = 1000 * l.getWeights().at(1)->getNumUsedTiles();
    // The sum and the maximum differ only when both parts are positive.
    ASSERT_GT(filters, 0);
    ASSERT_GT(bias, 0);
    // In batch packing both weights count together; otherwise only the larger one does.
    EXPECT_EQ(l.getEstimatedMemoryUsageBytes(),
              (pair<int64_t, int64_t>{batch ? filters + bias : max(filters, bias), 0}));
  }
}
