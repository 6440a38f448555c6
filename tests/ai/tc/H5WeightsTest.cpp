/*
 * Checks that weights stored in a Keras-style HDF5 file reach convolution, batch normalisation and
 * dense nodes in the right shape and order. The fixture writes a small file for each test, with
 * datasets under a group named after the layer and nested twice. One test loads a whole circuit,
 * validates it, runs it forward and recomputes the dense output by hand. The other calls the
 * loaders for single nodes and covers grouped kernels, wrong sizes and missing datasets.
 */
#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <cstdio>

#include "ai/H5Parser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "ai/tc/TcTestUtils.h"
#include "hebase/TestUtils.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

// The product of dims must equal the number of values, because the write takes as many doubles
// from vals as the dataspace holds. For example {2, 2, 1, 2} needs 8. Parent groups must already
// exist.
void write(H5::H5File& f, const string& name, const vector<hsize_t>& dims, const vector<double>& vals)
{
  H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
  H5::DataSet ds = f.createDataSet(name, H5::PredType::NATIVE_DOUBLE, space);
  ds.write(vals.data(), H5::PredType::NATIVE_DOUBLE);
}

// Values rise in steps of 0.1, so no two entries are equal and a transposed or shifted read would
// show: range(54, -2) runs from -2 to 3.3.
vector<double> range(int n, double start)
{
  vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = start + 0.1 * i;
  return v;
}

class H5WeightsTest : public ::testing::Test
{
protected:
  // One file per test: ctest runs the tests of this fixture in parallel processes.
  string path = string("tc_h5_weights_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".h5";

  void SetUp() override
  {
    H5::H5File f(path, H5F_ACC_TRUNC);
    f.createGroup("conv");
    f.createGroup("conv/conv");
    // Keras order: rows, columns, input channels, filters. Here that is a 2 x 2 kernel with 1
    // input channel and 2 filters.
    write(f, "conv/conv/kernel:0", {2, 2, 1, 2}, range(8, 0.1));
    write(f, "conv/conv/bias:0", {2}, {0.5, -0.5});
    f.createGroup("dw");
    f.createGroup("dw/dw");
    write(f, "dw/dw/kernel:0", {1, 1, 1, 2}, {2, 3});
    f.createGroup("bn");
    f.createGroup("bn/bn");
    write(f, "bn/bn/moving_mean:0", {2}, {0.1, 0.2});
    write(f, "bn/bn/moving_variance:0", {2}, {1, 4});
    write(f, "bn/bn/gamma:0", {2}, {1, 2});
    write(f, "bn/bn/beta:0", {2}, {0, 1});
    f.createGroup("dense");
    f.createGroup("dense/dense");
    // The 18 rows match the flattened convolution output: a 2 x 2 kernel with stride 1 and no
    // padding turns 4 x 4 into 3 x 3, times 2 filters. The 3 columns are the dense units.
    write(f, "dense/dense/kernel:0", {18, 3}, range(54, -2));
    write(f, "dense/dense/bias:0", {3}, {1, 2, 3});
    write(f, "dense/dense/short_bias:0", {7}, range(7, 0));
  }
  void TearDown() override { remove(path.c_str()); }
};

} // namespace

TEST_F(H5WeightsTest, LoadsKerasLayoutAndRuns)
{
  TensorCircuitConfig config;
  config.channelsLast = true;
  TensorCircuit tc(config);
  auto in = addInput(tc, NnDataShape({0, 4, 4, 1}, true, false));
  auto conv = addTyped<ConvolutionNode>(tc, CONV_2D_NODE, {in});
  conv->name = "conv";
  conv->kernelRows = conv->kernelCols = 2;
  conv->strideRows = conv->strideCols = 1;
  conv->paddingMode = PADDING_VALID;
  conv->numFilters = 2;
  auto bn = addTyped<BatchNormNode>(tc, NODE_BATCH_NORM, {conv});
  bn->name = "bn";
  // Axis 3 is the channel dimension of the 4D input, so the two stored statistics line up with the
  // two filters.
  bn->axis = 3;
  bn->epsilon = 0;
  auto fl = tc.addNode(NODE_FLATTEN, {bn});
  auto fc = addTyped<FcNode>(tc, FULLY_CONNECTED_NODE, {fl});
  fc->name = "dense";
  fc->units = 3;

  H5Parser parser(path);
  // The loader runs before validation, so it has to work from the attributes set above and the
  // file alone.
  StepLoadWeightsFromH5(parser).apply(tc);
  EXPECT_TRUE(tc.hasFlags({"plain_weights"}));
  // The convolution bias gains a leading 1, from {2} in the file to {1, 2}, while the dense bias
  // keeps its shape.
  EXPECT_EQ(conv->getPlainWeights()[1].getShape(), (vector<int>{1, 2}));
  EXPECT_EQ(fc->getPlainWeights()[1].getShape(), (vector<int>{3}));
  EXPECT_EQ(fc->getPlainWeights()[1].getFlattened(false), (vector<double>{1, 2, 3}));
  // Slot 1 holds the moving variance and slot 3 beta, so the order of the slots matters to whoever
  // reads them.
  EXPECT_EQ(bn->getPlainWeights()[1].getFlattened(false), (vector<double>{1, 4}));
  EXPECT_EQ(bn->getPlainWeights()[3].getFlattened(false), (vector<double>{0, 1}));
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);

  DoubleTensor x({2, 4, 4, 1});
  x.initRandom(-1, 1, 0);
  // One output slot for each node, by index: 0 input, 1 convolution, 2 batch normalisation, 3
  // flatten, 4 dense.
  vector<DoubleTensor> outs(tc.getNumNodes());
  TcComputeForwardPlain(outs).apply(tc, {make_shared<DoubleTensor>(x)});
  // The last node is a dense product of the flattened normalised convolution.
  DoubleTensor flat = outs[2];
  // Merges everything after the batch dimension, giving 2 x 18, so the check does not lean on the
  // Flatten node's own output.
  flat.flatten(1, false);
  EXPECT_EQ(outs[4].getShape(), (vector<int>{2, 3}));
  for (int b = 0; b < 2; ++b)
    for (int j = 0; j < 3; ++j) {
      // Starts from the bias of unit j, then adds the 18 products of input and kernel column j.
      double expected = fc->getPlainWeights()[1].at(j);
      for (int k = 0; k < 18; ++k)
        expected += flat.at(b, k) * fc->getPlainWeights()[0].at(k, j);
      EXPECT_NEAR(outs[4].at(b, j), expected, 1e-9);
    }
}

TEST_F(H5WeightsTest, GroupsBiasShapesAndUnsupportedKinds)
{
  H5Parser parser(path);
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = addInput(tc, NnDataShape({0, 4, 4, 2}, true, false));
  auto dw = addTyped<ConvolutionNode>(tc, CONV_2D_NODE, {in});
  dw->name = "dw";
  dw->numFilters = 2;
  dw->numGroups = 2;
  // The file has no bias dataset for this layer, so the node must not ask for one.
  dw->hasBias = false;
  StepLoadWeightsFromH5 step(parser);
  step.loadWeightsForConvolution(*dw);
  // With 2 groups the stored {1, 1, 1, 2}, one input channel and two filters, becomes {1, 1, 2,
  // 1}: the last two dimensions trade places.
  EXPECT_EQ(dw->getPlainWeights()[0].getShape(), (vector<int>{1, 1, 2, 1}));

  auto conv = addTyped<ConvolutionNode>(tc, CONV_2D_NODE, {in});
  conv->name = "conv";
  // The stored convolution weights are sized for 2 filters, so asking for 3 has to fail. The exact
  // message is left open.
  conv->numFilters = 3;
  EXPECT_NE(errorOf([&] { step.loadWeightsForConvolution(*conv); }), "");

  auto fc = addTyped<FcNode>(tc, FULLY_CONNECTED_NODE, {in});
  fc->name = "missing";
  fc->units = 3;
  EXPECT_EQ(errorOf([&] { step.loadWeightsForFc(*fc); }),
            "Reading HDF5 data failed, missing object under path: missing/missing/kernel:0");

  TensorCircuit unsupported{TensorCircuitConfig()};
  auto in2 = addInput(unsupported, NnDataShape({0, 3}, true, false));
  auto flat = unsupported.addNode(NODE_FLATTEN, {in2});
  auto fc2 = addTyped<FcNode>(unsupported, FULLY_CONNECTED_NODE, {flat});
  fc2->name = "dense";
  // The kinds of node used here load without error in the test above. What fails is the size: the
  // stored kernel is 18 x 3, while this node has 3 input features and 4 units. The flag check then
  // shows that a failed load does not mark the circuit as having weights.
  fc2->units = 4;
  EXPECT_NE(errorOf([&] { StepLoadWeightsFromH5(parser).apply(unsupported); }), "");
  EXPECT_FALSE(unsupported.hasFlags({"plain_weights"}));
}
