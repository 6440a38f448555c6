/*
 * Tests the steps that work on a whole circuit: validation, random weights, clearing of
 * confidential data and the plain forward pass. The steps depend on each other through flags on
 * the circuit. Validation sets init_arch, weight initialization needs that flag and adds
 * plain_weights, and the forward pass needs plain_weights. The tests run the steps in this order,
 * and also out of order to check the messages that name the missing or forbidden flags.
 */
#include <gtest/gtest.h>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/steps/ComputationStep.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "ai/tc/TcTestUtils.h"
#include "hebase/TestUtils.h"
#include "math/DoubleTensorOperators.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

/// Input [batch, 3] -> Fully_Connected(2 units).
shared_ptr<FcNode> buildFc(TensorCircuit& tc, bool hasBias = true)
{
  // Added first, so the input is node 0 and the layer node 1, the indices used by the tests below.
  auto in = addInput(tc, NnDataShape({0, 3}, true, false));
  auto fc = addTyped<FcNode>(tc, FULLY_CONNECTED_NODE, {in});
  fc->units = 2;
  fc->hasBias = hasBias;
  return fc;
}

} // namespace

TEST(StepsTest, BaseApplyMessages)
{
  TensorCircuit tc{TensorCircuitConfig()};
  const TensorCircuit& ctc = tc;
  ComputationStep bare;
  EXPECT_EQ(errorOf([&] { bare.apply(tc); }), "ComputationStep::apply (non-const) not implemented");
  StepInitRandomWeights step(0, 1, 0);
  // An apply declared in a derived class hides the base overloads of that name, so the const one
  // is called through a base reference.
  ComputationStep& asBase = step;
  EXPECT_EQ(errorOf([&] { asBase.apply(ctc); }), "ComputationStep::apply (const) not implemented");
}

TEST(StepsTest, ValidationNamesNodesAndChecksWeights)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = addInput(tc, NnDataShape({0, 2, 3, 1}, true, false));
  auto fl = tc.addNode(NODE_FLATTEN, {in});
  auto fc = addTyped<FcNode>(tc, FULLY_CONNECTED_NODE, {fl});
  fc->units = 4;
  // Nodes without a name get one made of their type, their index in the circuit and a fixed
  // suffix.
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  EXPECT_EQ(tc.getNode(0).name, "Input_0_ulvarix_autonamed");
  EXPECT_EQ(tc.getNode(1).name, "Flatten_1_ulvarix_autonamed");
  EXPECT_EQ(tc.getNode(2).name, "Fully_Connected_2_ulvarix_autonamed");
  EXPECT_TRUE(tc.hasFlags({"init_arch"}));

  TensorCircuit dup{TensorCircuitConfig()};
  auto in2 = addInput(dup, NnDataShape({0, 2, 3, 1}, true, false));
  // Node 0 takes the very name that node 1 would be given, so automatic names are checked for
  // uniqueness too. The failed step must not leave init_arch set.
  in2->name = "Flatten_1_ulvarix_autonamed";
  dup.addNode(NODE_FLATTEN, {in2});
  EXPECT_EQ(errorOf([&] { StepValidatePlainCircuitAndInitPlainInfo().apply(dup); }),
            "Node with name Flatten_1_ulvarix_autonamed already exists in the circuit, nodes names must be unique");
  EXPECT_FALSE(dup.hasFlags({"init_arch"}));
}

TEST(StepsTest, WeightShapeChecks)
{
  {
    TensorCircuit tc{TensorCircuitConfig()};
    auto fc = buildFc(tc);
    fc->name = "d";
    // Swapped on purpose: 3 inputs and 2 units call for [3,2].
    fc->setPlainWeight(0, DoubleTensor({2, 3}));
    fc->setPlainWeight(1, DoubleTensor({2}));
    // The flag tells validation that weights should exist, so their shapes are compared. Without
    // it, as in the next block, a non-empty weight is itself the error, and the message ends with
    // the empty flag list.
    tc.setFlags({"plain_weights"});
    EXPECT_EQ(errorOf([&] { StepValidatePlainCircuitAndInitPlainInfo().apply(tc); }),
              "Node Fully_Connected (d), weight weights: shape meta data is [3,2] while actual shape is " +
                  DoubleTensor({2, 3}).getShapeAsString());
  }
  {
    TensorCircuit tc{TensorCircuitConfig()};
    auto fc = buildFc(tc);
    fc->name = "d";
    fc->setPlainWeight(1, DoubleTensor({2}));
    string msg = errorOf([&] { StepValidatePlainCircuitAndInitPlainInfo().apply(tc); });
    EXPECT_EQ(msg, "Node Fully_Connected (d) has non empty weight at 1 of shape " + DoubleTensor({2}).getShapeAsString() +
                       " though the circuit has flags indicating no weights should exist this point []");
  }
  {
    // Empty weight tensors are fine without the weights flag.
    TensorCircuit tc{TensorCircuitConfig()};
    buildFc(tc);
    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    EXPECT_TRUE(tc.hasFlags({"init_arch"}));
  }
}

TEST(StepsTest, RandomWeights)
{
  // Two identical circuits, to show that the same arguments give the same weights.
  TensorCircuit a{TensorCircuitConfig()}, b{TensorCircuitConfig()};
  buildFc(a);
  buildFc(b);
  EXPECT_EQ(errorOf([&] { StepInitRandomWeights(-1, 1, 0).apply(a); }),
            "Initializing random weights: tensor-circuit is missing required flags [init_arch]");
  StepValidatePlainCircuitAndInitPlainInfo().apply(a);
  StepValidatePlainCircuitAndInitPlainInfo().apply(b);
  StepInitRandomWeights(-0.5, 0.25, 0).apply(a);
  StepInitRandomWeights(-0.5, 0.25, 0).apply(b);
  for (double v : a.getNode(1).getPlainWeights().at(0).getFlattened(false)) {
    EXPECT_GE(v, -0.5);
    EXPECT_LE(v, 0.25);
  }
  EXPECT_EQ(a.getNode(1).getPlainWeights().at(0).getFlattened(false),
            b.getNode(1).getPlainWeights().at(0).getFlattened(false));
  // Existing weights are not overwritten: plain_weights, set by the first run, forbids a second
  // one.
  EXPECT_EQ(errorOf([&] { StepInitRandomWeights(-1, 1, 0).apply(a); }),
            "Initializing random weights: tensor-circuit has flags not allowed in this operation, [plain_weights]");

  StepClearConfidentialInfo clear;
  clear.apply(a);
  // Applied twice because clearing an already cleared circuit must be harmless. The weights and
  // their flag go, while the weight names and init_arch stay.
  clear.apply(a);
  EXPECT_TRUE(a.getNode(1).getPlainWeights().empty());
  EXPECT_EQ(a.getNode(1).getWeightNames().size(), 2u);
  EXPECT_EQ(a.getFlagsAsString(), "[confidential_info_cleared,init_arch]");
  vector<DoubleTensor> outs(2);
  EXPECT_EQ(errorOf([&] { TcComputeForwardPlain(outs).apply(a, {make_shared<DoubleTensor>(DoubleTensor({2, 3}))}); }),
            "Running compute-forward-plain: tensor-circuit is missing required flags [plain_weights]");
  // With plain_weights gone, new weights can be drawn without validating again.
  EXPECT_NO_THROW(StepInitRandomWeights(-1, 1, 0).apply(a));

  TensorCircuit sparse{TensorCircuitConfig()};
  buildFc(sparse);
  StepValidatePlainCircuitAndInitPlainInfo().apply(sparse);
  // A last argument of 1 leaves the weight matrix entirely zero, while the 0 used elsewhere asks
  // for no forced zeros.
  StepInitRandomWeights(-1, 1, 1).apply(sparse);
  EXPECT_EQ(sparse.getNode(1).getPlainWeights().at(0).maxAbs(), 0);
}

TEST(StepsTest, ForwardPlainKeepsEveryOutput)
{
  TensorCircuit tc{TensorCircuitConfig()};
  buildFc(tc);
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  StepInitRandomWeights(-1, 1, 0).apply(tc);
  DoubleTensor x = tensorOf({2, 3}, {1, 2, 3, -1, 0.5, 2});
  // One slot per node, filled by node index: the input's own values first, then the layer's
  // output.
  vector<DoubleTensor> outs(2);
  TcComputeForwardPlain(outs).apply(tc, {make_shared<DoubleTensor>(x)});
  expectTensorsNear(outs[0], x);
  DoubleTensor expected, tmp;
  // The layer's result is rebuilt as x * weights + bias: [2,3] times [3,2] gives [2,2], and the
  // bias is broadcast over both rows.
  DoubleTensorOperators::broadcastingMatMul(x, tc.getNode(1).getPlainWeights()[0], tmp);
  DoubleTensorOperators::broadcastingAdd(tmp, tc.getNode(1).getPlainWeights()[1], expected);
  expectTensorsNear(outs[1], expected);

  // Trailing size-1 dims are dropped to the input shape's order; a node failure is wrapped.
  DoubleTensor x4 = tensorOf({2, 3, 1, 1}, {1, 2, 3, 4, 5, 6});
  TcComputeForwardPlain(outs).apply(tc, {make_shared<DoubleTensor>(x4)});
  EXPECT_EQ(outs[0].getShape(), (vector<int>{2, 3}));
  // Four features do not fit the layer's 3 inputs. The message must say which node failed, here
  // the layer and not the input.
  DoubleTensor wrong({2, 4});
  string msg = errorOf([&] { TcComputeForwardPlain(outs).apply(tc, {make_shared<DoubleTensor>(wrong)}); });
  // Finding the text at position 0 means that the message starts with it; the shapes that follow
  // are left open.
  EXPECT_EQ(msg.rfind("Tensor circuit plain forward pass of Fully_Connected (Fully_Connected_1_ulvarix_autonamed) "
                      "layer failed: Expecting shape",
                      0),
            0u)
      << msg;
}
