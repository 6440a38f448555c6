/*
 * Exercises a tensor circuit as a whole: reordering its graph, running a node with tracing on,
 * saving and reloading encoded weights, and loading weights from an HDF5 file. Nodes are addressed
 * by insertion index, so index 3 stays the same node even when the topological order changes. The
 * verbose run and the reload both depend on an HE context, and each is tried first without one to
 * pin the error and then again with one set. Failures are checked by exact message through
 * errorOf, which gives an empty string when nothing is thrown.
 */
#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <cstdio>
#include <sstream>

#include "ai/H5Parser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/UnaryOpNodes.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/TcTestUtils.h"
#include "hebase/SimContexts.h"
#include "hebase/TestUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

vector<NodeType> typesOf(const TensorCircuit& tc, const vector<int>& order)
{
  vector<NodeType> res;
  for (int i : order)
    res.push_back(tc.getNode(i).getType());
  return res;
}

} // namespace

TEST(TensorCircuitTest, AlignFlattenNodes)
{
  // Input -> Convolution -> Polynomial -> Flatten -> Fully_Connected
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = addInput(tc, NnDataShape({0, 4, 4, 1}, true, false));
  auto conv = tc.addNode(CONV_2D_NODE, {in});
  auto poly = tc.addNode(NODE_POLYNOMIAL, {conv});
  auto fl = tc.addNode(NODE_FLATTEN, {poly});
  tc.addNode(FULLY_CONNECTED_NODE, {fl});
  tc.alignFlattenNodes(true);
  EXPECT_EQ(typesOf(tc, tc.graph.getTopologicalOrder()),
            (vector<NodeType>{NODE_INPUT, CONV_2D_NODE, NODE_FLATTEN, NODE_POLYNOMIAL, FULLY_CONNECTED_NODE}));
  // Indices follow insertion, so Flatten is still node 3 and Convolution node 1. Only the edges
  // moved: Flatten now reads from the convolution instead of the polynomial.
  EXPECT_EQ(tc.getNode(3).inputNodes.at(0), &tc.getNode(1));
  tc.alignFlattenNodes(false);
  EXPECT_EQ(typesOf(tc, tc.graph.getTopologicalOrder()),
            (vector<NodeType>{NODE_INPUT, CONV_2D_NODE, NODE_POLYNOMIAL, NODE_FLATTEN, FULLY_CONNECTED_NODE}));
  EXPECT_EQ(tc.getLeadingFirstNodeIndex(), 1);

  // A Flatten that feeds two nodes stays where it is.
  TensorCircuit branched{TensorCircuitConfig()};
  auto in2 = addInput(branched, NnDataShape({0, 4, 4, 1}, true, false));
  auto conv2 = branched.addNode(CONV_2D_NODE, {in2});
  auto poly2 = branched.addNode(NODE_POLYNOMIAL, {conv2});
  auto fl2 = branched.addNode(NODE_FLATTEN, {poly2});
  branched.addNode(FULLY_CONNECTED_NODE, {fl2});
  branched.addNode(FULLY_CONNECTED_NODE, {fl2});
  branched.alignFlattenNodes(true);
  // Node 3 is the Flatten and node 2 the polynomial, so the edge between them is unchanged.
  EXPECT_EQ(branched.graph.getInboundNodes(3), vector<int>{2});
}

TEST(TensorCircuitTest, VerboseWrapperAndWeightTilesNeedContext)
{
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(16));
  TensorCircuitConfig config;
  config.verbosity = 1;
  TensorCircuit tc(config);
  auto in = addInput(tc, NnDataShape({0, 2}, true, false));
  auto fc = addTyped<FcNode>(tc, FULLY_CONNECTED_NODE, {in});
  fc->units = 2;
  fc->name = "d";
  EXPECT_EQ(errorOf([&] { StepValidatePlainCircuitAndInitPlainInfo().apply(tc); }), "");
  // Weights are drawn after validation has run; with 2 input features and 2 units the kernel is
  // the [2, 2] shape expected in the trace below.
  fc->stepInitRandomWeights(-1, 1, 0);
  EXPECT_EQ(errorOf([&] { fc->tcComputeForwardPlainWrapper({DoubleTensor({3, 2})}); }),
            "Tensor circuit has uninitialized HE");
  tc.setHeContext(*he);
  testing::internal::CaptureStdout();
  DoubleTensor out = fc->tcComputeForwardPlainWrapper({DoubleTensor({3, 2})});
  string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("=== [forward] Fully_Connected (d)\n"), string::npos) << printed;
  EXPECT_NE(printed.find("   weight #0 shape: [2, 2]"), string::npos) << printed;
  EXPECT_NE(printed.find("   Output shape: [3, 2]"), string::npos) << printed;
  // The node traces on this failing call too, so stdout is captured again and the text dropped to
  // keep it out of the test log. Each capture has to be ended before another can start.
  testing::internal::CaptureStdout();
  string wrongCount = errorOf([&] { fc->tcComputeForwardPlainWrapper({DoubleTensor({3, 2}), DoubleTensor({3, 2})}); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrongCount, "Tensor circuit node Fully_Connected (d) expects 1 input(s), 2 given");

  // Weight tile tensors travel with the node's saved form, loaded against the circuit's context.
  auto weight = make_shared<PTileTensor>(*he);
  // The tile shape {2, 8} multiplies to 16, the size asked of the mockup context above.
  TTEncoder(*he).encode(*weight, TTShape({2, 8}), fc->getPlainWeights()[0]);
  // The tile tensor, its mapping and its scale factor sit in three parallel vectors, so one entry
  // goes into each.
  fc->weightTensors.push_back(weight);
  fc->weightMappings.emplace_back();
  fc->weightScaleFactors.push_back(4);
  stringstream ss;
  tc.save(ss);
  TensorCircuit loaded{TensorCircuitConfig()};
  // The failing load reads from a copy, because a stream that has been partly read could not serve
  // the second attempt below.
  EXPECT_EQ(errorOf([&] { stringstream copy(ss.str()); loaded.load(copy); }), "Tensor circuit has uninitialized HE");
  loaded.setHeContext(*he);
  loaded.load(ss);
  // A fatal assertion, since the checks after it index element 0.
  ASSERT_EQ(loaded.getNode(1).weightTensors.size(), 1u);
  EXPECT_EQ(loaded.getNode(1).weightScaleFactors, vector<double>{4});
  EXPECT_FALSE(loaded.getNode(1).weightTensors[0]->isEncrypted());
}

TEST(H5WeightsKindsTest, UnsupportedKindFails)
{
  string path = "tc_h5_kinds_test.h5";
  {
    H5::H5File f(path, H5F_ACC_TRUNC);
  }
  H5Parser parser(path);
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = addInput(tc, NnDataShape({0, 3}, true, false));
  auto fl = tc.addNode(NODE_RESHAPE, {in});
  auto add = tc.addNode(NODE_ADD_UNARY, {fl});
  // The message names Add_Unary, the last node, and not the reshape that feeds it. The file is
  // empty, so the failure has to come from the node's kind and not from a dataset's contents.
  EXPECT_EQ(errorOf([&] { StepLoadWeightsFromH5(parser).apply(tc); }),
            "Loading weights from H5 for node of type Add_Unary is not supported");
  EXPECT_FALSE(tc.hasFlags({"plain_weights"}));
  remove(path.c_str());
}
