/*
 * Checks convolution and mean pooling on images whose rows and columns are interleaved over tiles.
 * The convolution fixture builds an input and a convolution node, gives them fixed filters and
 * biases and plans the packing; a layer made from the node then runs on a packed image. Results
 * are unpacked through the layer's own output layout and compared with the node's clear
 * computation. Other tests call the planning helpers directly, to pin down how external sizes and
 * strides are chosen for one dim.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/utils/Assert.h"
#include "math/TTConvFilters.h"

using namespace std;
using namespace ulvarix;

namespace {

// The last argument marks the dim as interleaved: neighbouring values go to neighbouring tiles
// instead of filling one tile first. Size 4 with tile size 2 spreads over two tiles.
TTDim inter(int orig, int tile) { return TTDim(orig, tile, 1, false, true); }

/// A channels-last image [batch, 4, 4, 2] packed as [C, H, W, free, B] with interleaved image dims.
struct InterleavedFixture : LayerFixture
{
  shared_ptr<TcNode> in;
  shared_ptr<ConvolutionNode> conv;
  TTShape shape;
  TensorDimensionMapping layout;

  /// With an image tile of 4 the image dims are not interleaved over several tiles (external size 1).
  explicit InterleavedFixture(int stride = 1, int pad = 0, int imageTile = 2, const string& mode = "",
                              const vector<int>& perm = {3, 1, 2, -1, 0})
      : LayerFixture(sim::mockup(sim::requirement(imageTile == 2 ? 32 : 128, 8))),
        layout(TensorDimensionMapping::createFromPerm(perm))
  {
    // Entry 3 is the channels dim of the channels-last image, so its place in the permutation
    // decides whether channels are packed before or after the rows.
    bool channelsFirst = perm[0] == 3;
    if (channelsFirst)
      shape.addDim(TTDim(2, 2));
    shape.addDim(inter(4, imageTile));
    if (!channelsFirst)
      shape.addDim(TTDim(2, 2));
    shape.addDim(inter(4, imageTile));
    // The free dim holds one value repeated four times, leaving room for the 3 filters. The tile
    // sizes multiply to the requested slot count either way: 2*2*2*4*1 = 32 with image tile 2, and
    // 2*4*4*4*1 = 128 with image tile 4.
    shape.addDim(TTDim(1, 4, 4));
    shape.addDim(TTDim(1, 1));
    tc.getConfig().mode = mode;
    tc.getConfig().encryptedParameters = false;
    tc.getConfig().channelsLast = true;
    in = tc.addNode(NODE_INPUT, {});
    in->inputShapes = {NnDataShape({0, 4, 4, 2}, true, false)};
    in->stepValidateAndInitPlainInfo();
    conv = dynamic_pointer_cast<ConvolutionNode>(tc.addNode(CONV_2D_NODE, {in}));
    conv->kernelRows = conv->kernelCols = 2;
    conv->strideRows = conv->strideCols = stride;
    conv->paddingMode = PADDING_EXPLICIT;
    conv->padding.up = conv->padding.left = pad;
    conv->numFilters = 3;
    conv->interleaved = true;
    // This runs after the input node's own call and after the kernel, stride and padding are set,
    // because the convolution's shapes follow from all of them.
    conv->stepValidateAndInitPlainInfo();
    // The filter dims are kernel rows, kernel columns, input channels and filters. Values repeat
    // every seven entries, from -0.25 to 0.5, so neighbouring weights differ and a swapped
    // position shows up in the result.
    DoubleTensor f({2, 2, 2, 3});
    for (int i = 0; i < f.size(); ++i)
      f.data()[i] = 0.125 * (i % 7) - 0.25;
    conv->setPlainWeight(0, f);
    conv->setPlainWeight(1, tensorOf({1, 3}, {0.5, -1, 0.25}));
    conv->inputScaleFactors = {1};
    conv->outputMetadata.scale = 1;
    plan(*in, shape, 6);
    // Set after plan, so that the fixture's own order of packed dims is the one the layer reads.
    in->outputMetadata.tensorDimensionMapping = layout;
  }

  shared_ptr<InterleavedConvolutionLayer> layer()
  {
    auto l = make_shared<InterleavedConvolutionLayer>(*he, nn, conv->index);
    l->init(*conv);
    return l;
  }

  DoubleTensor image() const
  {
    DoubleTensor x({1, 4, 4, 2});
    for (int i = 0; i < x.size(); ++i)
      x.data()[i] = 0.1 * ((i * 5) % 11) - 0.4;
    return x;
  }

  shared_ptr<CTileTensor> encryptImage() const
  {
    return make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*he, image(), shape, layout, 6));
  }
};

} // namespace

TEST(InterleavedConvolutionLayerTest, PlanAndForward)
{
  InterleavedFixture f;
  auto l = f.layer();
  EXPECT_TRUE(l->getConvInfo().modifiedExternalSizes.empty());
  EXPECT_EQ(l->getConvInfo().rowsStride, 1);
  EXPECT_FALSE(l->getConvInfo().hasInternalStrides());
  EXPECT_EQ(l->getFiltersDimValue(), 3);
  EXPECT_FALSE(l->requiresDuplicate());
  EXPECT_FALSE(l->getUsePhysicalPadding());
  // The channels in packed dim 0 are summed away and leave it free, while the 3 filters take over
  // packed dim 3, which was free in the input.
  EXPECT_EQ(l->getOutputLayout(), TensorDimensionMapping::createFromPerm({-1, 1, 2, 3, 0}));
  auto [filtersCi, biasCi] = l->getFiltersAndBiasesChainIndexes();
  // The filters multiply the input and share its chain index 6. The biases are added after that
  // product, one level lower, at 5.
  EXPECT_EQ(filtersCi, 6);
  EXPECT_EQ(biasCi, 5);
  EXPECT_FALSE(l->getUsedTiles().empty());

  CTileTensor out(*f.he);
  l->forwardWrapper({f.encryptImage()}, out);
  DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), 1);
  expectTensorsNear(res, f.conv->tcComputeForwardPlain({f.image()}), 1e-6);

  // The saved layer carries its filters.
  stringstream ss;
  l->save(ss);
  InterleavedConvolutionLayer loaded(*f.he, f.nn, f.conv->index);
  loaded.load(ss);
  ASSERT_NE(loaded.getConvFilters(), nullptr);
  CTileTensor out2(*f.he);
  loaded.forward({f.encryptImage()}, out2);
  expectTensorsNear(f.decrypt(out2), f.decrypt(out), 1e-9);
  // A shallow clone carries no weights of its own.
  EXPECT_EQ(l->shallowClone()->getWeights().size(), 0u);
}

TEST(InterleavedConvolutionLayerTest, InternalStrideAndFlatteningForwards)
{
  struct Case
  {
    string mode;
    vector<int> perm;
    int stride, imageTile;
    bool internal;
  };
  const vector<int> channelsFirst = {3, 1, 2, -1, 0}, rowsFirst = {1, 3, 2, -1, 0};
  // Only stride 2 with image tile 4 strides inside the tile: the 4 rows then fit one tile, so
  // there are no further tiles to step over. Image tile 2 with stride 1 runs in the same modes
  // without internal strides.
  const Case cases[] = {
      {"conv_internal_stride", channelsFirst, 2, 4, true},
      {"conv_internal_stride", channelsFirst, 1, 2, false},
      {"conv_internal_stride_flattening", rowsFirst, 2, 4, true},
      {"conv_internal_stride_flattening", rowsFirst, 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " stride " + to_string(c.stride));
    InterleavedFixture f(c.stride, 0, c.imageTile, c.mode, c.perm);
    auto l = f.layer();
    EXPECT_EQ(l->getConvInfo().hasInternalStrides(), c.internal);
    CTileTensor out(*f.he);
    l->forwardWrapper({f.encryptImage()}, out);
    // In the flattening mode the layer may drop a packed dim, so the output tensor and its layout
    // have to agree on the number of dims.
    EXPECT_EQ(out.getShape().getNumDims(), l->getOutputLayout().getOrder());
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l->getOutputLayout(), 1),
                      f.conv->tcComputeForwardPlain({f.image()}), 1e-6);
  }
}

TEST(InterleavedConvolutionLayerTest, ExternalSizeAndStridePlans)
{
  struct Case
  {
    int orig, tile, ext, stride, outputSize;
    int modified;
  };
  // A modified value of -1 means the external size is kept. Only the first case changes it, from 5
  // to 4. An external size of 4 stays, as does 5 when the output size is 1 or when all 4 values
  // fit one tile. With no mode named, the whole stride stays external and the internal stride is
  // 1.
  for (const Case& c : {Case{10, 4, 5, 2, 4, 4}, Case{10, 4, 4, 2, 4, -1}, Case{10, 4, 5, 2, 1, -1},
                        Case{4, 4, 5, 2, 2, -1}}) {
    TTDim dim(c.orig, c.tile, 1, false, true);
    dim.setInterleavedExternalSize(c.ext);
    auto [modified, stride, internal] =
        InterleavedConvolutionLayer::calculateConvInfoForDim("", dim, c.stride, c.outputSize);
    EXPECT_EQ(modified, c.modified) << c.orig << " " << c.ext;
    EXPECT_EQ(make_pair(stride, internal), make_pair(c.stride, 1));
  }
  TTDim internalDim(8, 4, 1, false, true);
  // With external size 2, a stride of 4 splits into 2 between tiles and 2 inside them, since 2*2 =
  // 4. A stride of 3 has no such split and is refused.
  internalDim.setInterleavedExternalSize(2);
  auto [m, s, i] = InterleavedConvolutionLayer::calculateConvInfoForDim("conv_internal_stride", internalDim, 4, 2);
  EXPECT_EQ(m, -1);
  EXPECT_EQ(make_pair(s, i), make_pair(2, 2));
  EXPECT_THROW(InterleavedConvolutionLayer::calculateConvInfoForDim("conv_internal_stride", internalDim, 3, 2),
               assert_error);
  // The dim is not interleaved, which the planning requires.
  EXPECT_THROW(InterleavedConvolutionLayer::calculateConvInfoForDim("", TTDim(4, 4), 1, 2), assert_error);
  EXPECT_EQ(InterleavedConvolutionLayer::getRequiredExternalSize(TTDim(7, 1, 1, false, true), 2, 3), 7);
}

TEST(InterleavedConvolutionLayerTest, FlattenedLayouts)
{
  // The two free dims next to each other, packed dims 3 and 4, become one, while the single free
  // dim at position 1 stays, so six packed dims become five.
  TensorDimensionMapping m = TensorDimensionMapping::createFromPerm({0, -1, 1, -1, -1, 2});
  EXPECT_EQ(InterleavedConvolutionLayer::getFlattenedTensorLayout(m),
            TensorDimensionMapping::createFromPerm({0, -1, 1, -1, 2}));
}

#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"

TEST(InterleavedMeanPoolingLayerTest, WindowSumsStandForMeans)
{
  LayerFixture f(sim::mockup(sim::requirement(32, 8)));
  f.tc.getConfig().channelsLast = true;
  TTShape shape;
  shape.addDim(TTDim(2, 2));
  shape.addDim(inter(4, 2));
  shape.addDim(inter(4, 2));
  shape.addDim(TTDim(1, 4));
  TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({3, 1, 2, 0});
  auto in = f.tc.addNode(NODE_INPUT, {});
  in->inputShapes = {NnDataShape({0, 4, 4, 2}, true, false)};
  in->stepValidateAndInitPlainInfo();
  auto pool = dynamic_pointer_cast<AveragePoolingNode>(f.tc.addNode(NODE_AVERAGE_POOLING, {in}));
  pool->kernelRows = pool->kernelCols = 2;
  pool->strideRows = pool->strideCols = 2;
  pool->paddingMode = PADDING_VALID;
  pool->stepValidateAndInitPlainInfo();
  LayerFixture::plan(*in, shape, 6);
  in->outputMetadata.tensorDimensionMapping = layout;

  InterleavedMeanPoolingLayer l(*f.he, f.nn, pool->index);
  l.init(*pool);
  EXPECT_FALSE(l.getUsePhysicalPadding());
  EXPECT_FALSE(l.requiresClear());
  // Pooling works on each channel by itself, so no packed dim is summed away or filled and the
  // layout is that of the input.
  EXPECT_EQ(l.getOutputLayout(), layout);
  DoubleTensor x({1, 4, 4, 2});
  for (int i = 0; i < x.size(); ++i)
    x.data()[i] = 0.25 * ((i * 3) % 13) - 1;
  CTileTensor out(*f.he);
  l.forwardWrapper({make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, x, shape, layout, 6))}, out);
  // The layer adds up each 2x2 window without dividing, so its output is 4 times the mean; the
  // scale of 4 given here takes that factor out again.
  DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 4);
  expectTensorsNear(res, pool->tcComputeForwardPlain({x}), 1e-6);

  stringstream ss;
  l.save(ss);
  InterleavedMeanPoolingLayer loaded(*f.he, f.nn, pool->index);
  loaded.load(ss);
  EXPECT_EQ(loaded.getConvInfo().rowsStride, 2);
}
