/*
 * Checks the names of the packing modes, which modes suit which network, and the input layouts
 * that go with them. Mode names are plain strings with an optional dimension suffix, and the
 * recognisers work on those strings. The architecture object answers whether a mode applies to a
 * parsed circuit, and aligning to a mode either throws, leaves the circuit usable, or rearranges
 * its nodes. Layouts are compared as lists that give, for each tile dimension, the original
 * dimension placed there.
 */
#include <gtest/gtest.h>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetArch.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/NnTestNetworks.h"

using namespace std;
using namespace ulvarix;

TEST(NeuralNetModesTest, NamesAndRecognition)
{
  // A dimension of -1 means no suffix. Other numbers are written out as they are, including the
  // negative -2 in the stride name below.
  EXPECT_EQ(NeuralNetModes::getRegularName(-1), "regular");
  EXPECT_EQ(NeuralNetModes::getRegularName(3), "regular_3D");
  EXPECT_EQ(NeuralNetModes::getConvInterExtSizePlanName(4), "conv_inter_ext_size_plan_4D");
  EXPECT_EQ(NeuralNetModes::getConvInternalStrideName(-2), "conv_internal_stride_-2D");
  EXPECT_EQ(NeuralNetModes::getConvInternalStrideFlatteningName(5), "conv_internal_stride_flattening_5D");

  struct Case
  {
    string name;
    bool regular, plan, stride, strideFlattening;
  };
  // Recognition goes by prefix: "regularX" passes although no mode has that name, and "regula" is
  // too short. A flattening name also starts with the plain stride name, so it satisfies both
  // stride checks, while the plain name satisfies just one.
  for (const Case& c : vector<Case>{{"regular", true, false, false, false},
                                    {"regula", false, false, false, false},
                                    {"regularX", true, false, false, false},
                                    {"conv_internal_stride_flattening_3D", false, false, true, true},
                                    {"conv_internal_stride_3D", false, false, true, false},
                                    {"conv_inter_ext_size_plan", false, true, false, false},
                                    {"conv_image_to_col", false, false, false, false}}) {
    EXPECT_EQ(NeuralNetModes::isRegular(c.name), c.regular) << c.name;
    EXPECT_EQ(NeuralNetModes::isConvInterExtSizePlan(c.name), c.plan) << c.name;
    EXPECT_EQ(NeuralNetModes::isConvInternalStride(c.name), c.stride) << c.name;
    EXPECT_EQ(NeuralNetModes::isConvInternalStrideFlattening(c.name), c.strideFlattening) << c.name;
  }
}

// The table pins which property rules out which mode: no convolution rules out all of them, stride
// 3 rules out the internal stride modes, and three channels or padding rule out image-to-column.
TEST(NeuralNetModesTest, ApplicabilityByArchitecture)
{
  struct Case
  {
    string title;
    string onnx;
    bool plan, stride, imageToCol;
  };
  NeuralNetArch arch;
  for (const Case& c : vector<Case>{{"dense", denseSquareOnnx(), false, false, false},
                                    {"conv stride 2", convOnnx(2), true, true, true},
                                    {"conv stride 3", convOnnx(3), true, false, true},
                                    {"three channels", convOnnx(2, 3), true, true, false},
                                    {"padded", convOnnx(2, 1, 1), true, true, false}}) {
    ParsedModel m(c.onnx);
    EXPECT_EQ(arch.isConvInterExtSizePlanModeApplicable(m.tc), c.plan) << c.title;
    EXPECT_EQ(arch.isConvInternalStrideModeApplicable(m.tc), c.stride) << c.title;
    // The flattening variant is held to the same column as the plain stride mode, so the two must
    // agree for every network here.
    EXPECT_EQ(arch.isConvInternalStrideFlatteningModeApplicable(m.tc), c.stride) << c.title;
    EXPECT_EQ(arch.isConvImageToColModeApplicable(m.tc), c.imageToCol) << c.title;
  }
}

TEST(NeuralNetModesTest, AlignmentRefusesInapplicableModesAndMovesFlatten)
{
  NeuralNetArch arch;
  ParsedModel dense(denseSquareOnnx());
  // The suffix does not get a name past the check, and the message speaks of the stride mode in
  // general, with no mention of flattening.
  EXPECT_EQ(errorOf([&] { arch.alignToMode("conv_internal_stride_flattening_3D", dense.tc); }),
            "NN convInternalStride mode is not applicable with respect to the NN architecture");
  EXPECT_EQ(errorOf([&] { arch.alignToMode("conv_inter_ext_size_plan", dense.tc); }),
            "NN convInterExtSizePlan mode is not applicable with respect to the NN architecture");
  EXPECT_EQ(errorOf([&] { arch.alignToMode("conv_image_to_col", dense.tc); }),
            "NN convImageToCol mode is not applicable with respect to the NN architecture");
  // A suffixed image-to-column name is not that mode and is not checked.
  EXPECT_EQ(errorOf([&] { arch.alignToMode("conv_image_to_col_3D", dense.tc); }), "");
  EXPECT_EQ(errorOf([&] { arch.alignToMode("regular", dense.tc); }), "");

  ParsedModel conv(convOnnx());
  // Aligning changes the circuit in place, so the loop below inspects the same object after the
  // call.
  arch.alignToMode("conv_image_to_col", conv.tc);
  // The flatten node now follows the convolution directly.
  for (int i = 0; i < conv.tc.getNumNodes(); ++i)
    if (conv.tc.getNode(i).getType() == NODE_FLATTEN) {
      // Must hold before the next line takes the first inbound node.
      ASSERT_EQ(conv.tc.graph.getInboundNodes(i).size(), 1u);
      EXPECT_EQ(conv.tc.getNode(conv.tc.graph.getInboundNodes(i)[0]).getType(), CONV_2D_NODE);
    }
}

TEST(NeuralNetModesTest, InputLayouts)
{
  // Channels-first image batch, order 5: [channels, height, width, unmapped, batch].
  NnDataShape image({0, 3, 8, 8}, false, false);
  TensorDimensionMapping regular = NeuralNet::getRegularLayout(5, image);
  // Entry i names the original dimension held by tile dimension i: channels (1), height (2) and
  // width (3) come first, nothing at position 3, and the batch (0) last.
  EXPECT_EQ(regular.getPackedToOrigMapping(), (vector<optional<int>>{1, 2, 3, nullopt, 0}));
  // The batch dimension is found from the layout: original dimension 0 sits at tile position 4.
  EXPECT_EQ(NeuralNet::buildMode(5, "regular_5D", regular).inputsBatchDim, optional<int>(4));
  // Height and channels exchanged when flattening.
  EXPECT_EQ(NeuralNet::getConvInternalStrideFlatteningLayout(4, image).getPackedToOrigMapping(),
            (vector<optional<int>>{2, 1, 3, 0}));
  // Features then batch for a flat input.
  NnDataShape flat({0, 6}, false, false);
  EXPECT_EQ(NeuralNet::getRegularLayout(2, flat).getPackedToOrigMapping(), (vector<optional<int>>{1, 0}));
  // An image has four dimensions, so three tile dimensions cannot hold it.
  string err = errorOf([&] { NeuralNet::getRegularLayout(3, image); });
  // A search that may match at position 0 alone makes this a starts-with check; the shape printed
  // after the prefix is left open.
  EXPECT_EQ(err.rfind("Cannot pack input shape ", 0), 0u) << err;
  EXPECT_NE(err.find(" into a tile with 3 dimensions"), string::npos) << err;
}
