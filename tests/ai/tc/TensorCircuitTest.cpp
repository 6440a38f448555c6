/*
 * Builds small tensor circuits by hand and checks which shapes, connections and indexes they
 * accept, and what survives copying, assignment and saving. Where weights matter, a test first
 * applies StepValidatePlainCircuitAndInitPlainInfo, then StepInitRandomWeights, which leaves the
 * flags init_arch and plain_weights set. Refusals are mostly compared by exact message through
 * errorOf, so rewording an error breaks a test here. Node indexes follow insertion order and
 * appear as literals: in the circuit of buildFlattenFc the input is 0, Flatten 1 and
 * Fully_Connected 2.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/ReduceNodes.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/TcTestUtils.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;
using namespace ulvarix;

namespace {

/// Input [batch, 2, 3, 1] -> Flatten -> Fully_Connected(4 units).
void buildFlattenFc(TensorCircuit& tc)
{
  // The leading 0 leaves the batch size open. Flattening the rest gives 2 * 3 * 1 = 6 features, so
  // with 4 units the weights are a 6 x 4 matrix and 4 further values, 28 parameters in all.
  auto in = addInput(tc, NnDataShape({0, 2, 3, 1}, true, false));
  auto fl = tc.addNode(NODE_FLATTEN, {in});
  auto fc = addTyped<FcNode>(tc, FULLY_CONNECTED_NODE, {fl});
  fc->units = 4;
}

using hetest::errorOf;

} // namespace

TEST(TcNodeTest, FactoryAndNames)
{
  EXPECT_EQ(errorOf([] { TcNode::constructByType(NODE_UNSUPPORTED); }), "not supported yet");
  EXPECT_EQ(errorOf([] { TcNode::constructByType(static_cast<NodeType>(25)); }),
            "Unknown or unsupported node type 25");
  EXPECT_EQ(TcNode::convertTypeToString(FULLY_CONNECTED_NODE), "Fully_Connected");
  auto fl = TcNode::constructByType(NODE_FLATTEN);
  EXPECT_EQ(fl->getTypeAndNameAsString(), "Flatten");
  fl->name = "f1";
  EXPECT_EQ(fl->getTypeAndNameAsString(), "Flatten (f1)");
  EXPECT_EQ(errorOf([&] { fl->getWeightIndexByName("w"); }), "Node Flatten (f1) has no weight named 'w'");
  // The node came straight from the factory and belongs to no circuit, and that is what gets
  // reported, not the empty argument list.
  EXPECT_EQ(errorOf([&] { fl->tcComputeForwardPlainWrapper({}); }), "No tensor circuit object set");
}

TEST(TcNodeTest, ValidateAxis)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = addInput(tc, NnDataShape({0, 2, 3, 4}, true, false));
  auto node = tc.addNode(NODE_REDUCE_SUM, {in});
  // No step runs in this test, so the input shape that validateAxis checks against is filled in by
  // hand.
  node->inputShapes = {NnDataShape({0, 2, 3, 4}, true, false)};
  EXPECT_EQ(node->validateAxis(-1), 3);
  // A negative axis counts from the end, so -4 on four dimensions becomes 0. The message shows
  // that resolved axis, not the number passed in.
  EXPECT_EQ(errorOf([&] { node->validateAxis(-4); }),
            "Illegal axis for Reduce_Sum, operation cannot be applied along a batch dimension (0) unless a "
            "model-specified fixed batch size is effective.");
  // Valid axes end at 3 here. The open batch size is printed as the word batch, not as 0.
  EXPECT_EQ(errorOf([&] { node->validateAxis(4); }),
            "Illegal axis 4 for Reduce_Sum with input(s):\n[batch,2,3,4] (channels last: true)");
  // With a fixed batch size of 3 in effect, the same axis -4 becomes legal and resolves to 0.
  node->inputShapes = {NnDataShape({3, 2, 3, 4}, true, true)};
  EXPECT_EQ(node->validateAxis(-4), 0);
}

TEST(TensorCircuitTest, ValidationErrors)
{
  struct Case
  {
    string name;
    function<void(TensorCircuit&)> build;
    string message;
  };
  // The builders capture this shape by reference, so it has to outlive the loop that runs them.
  NnDataShape shape({0, 4}, true, false);
  vector<Case> cases = {
      {"empty", [](TensorCircuit&) {}, "Tensor circuit is empty"},
      {"input only", [&](TensorCircuit& tc) { addInput(tc, shape); }, "Tensor circuit contains an input node only"},
      {"two inputs",
       [&](TensorCircuit& tc) {
         auto a = addInput(tc, shape);
         auto b = addInput(tc, shape);
         tc.addNode(NODE_REDUCE_SUM, {a});
       },
       "Tensor circuit must contain a single input node"},
      {"input not first",
       [&](TensorCircuit& tc) {
         tc.addNode(NODE_FLATTEN, {});
         auto in = addInput(tc, shape);
         // Joins the two nodes into one component, so that their order is what is left to complain
         // about.
         tc.connectNodes(1, 0);
       },
       "The first node of the tensor circuit be an input node"},
      {"two components",
       [&](TensorCircuit& tc) {
         auto in = addInput(tc, shape);
         tc.addNode(NODE_FLATTEN, {in});
         tc.addNode(NODE_FLATTEN, {});
       },
       "Tensor circuit is not a single component"},
      {"graph mismatch",
       [&](TensorCircuit& tc) {
         auto in = addInput(tc, shape);
         tc.addNode(NODE_FLATTEN, {in});
         // Repeats the connection addNode already made. The duplicate is reported as a
         // disagreement between node and graph, not as a wrong input count.
         tc.connectNodes(0, 1);
       },
       "Node 1 inputs mismatches graph"},
      {"wrong input count",
       [&](TensorCircuit& tc) {
         auto in = addInput(tc, shape);
         auto a = tc.addNode(NODE_FLATTEN, {in});
         auto b = tc.addNode(NODE_FLATTEN, {in});
         // Gives node 1 a second, different input besides the circuit's input node; the name set
         // next shows which of the two Flatten nodes the message means.
         tc.connectNodes(2, 1);
         a->name = "x";
       },
       "Node Flatten (x) is expected to have 1 inputs, 2 given"},
  };
  for (const Case& c : cases) {
    TensorCircuit tc{TensorCircuitConfig()};
    c.build(tc);
    EXPECT_EQ(errorOf([&] { tc.validateLegalSimpleCircuit(); }), c.message) << c.name;
  }
}

TEST(TensorCircuitTest, FlagsAndCopies)
{
  TensorCircuit tc{TensorCircuitConfig()};
  buildFlattenFc(tc);
  // The weight shapes come with init_arch, so this step has to precede the one that fills the
  // weights.
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  StepInitRandomWeights(-1, 1, 0).apply(tc);
  EXPECT_EQ(tc.getFlagsAsString(), "[init_arch,plain_weights]");

  // Copying keeps the architecture and the weight shapes but drops the weight values, so
  // plain_weights is cleared and weight 0 has size 0 while its shape still reads 6 x 4.
  TensorCircuit copy(tc);
  EXPECT_TRUE(copy.hasFlags({"init_arch"}));
  EXPECT_FALSE(copy.hasFlags({"plain_weights"}));
  EXPECT_EQ(copy.getNode(2).getPlainWeights().at(0).size(), 0);
  EXPECT_EQ(copy.getNode(2).getPlainWeightShapes().at(0), (vector<int>{6, 4}));
  // Links must lead to the copy's own nodes; a pointer kept from the source would dangle once the
  // source is destroyed.
  EXPECT_EQ(copy.getNode(2).inputNodes.at(0), &copy.getNode(1));
  // The temporary is the destination here. The source is the one lacking plain_weights, and that
  // is refused.
  EXPECT_EQ(errorOf([&] { TensorCircuit(copy).copyPlainWeights(copy); }),
            "copying plain weights: tensor-circuit is missing required flags [plain_weights]");
  copy.copyPlainWeights(tc);
  EXPECT_TRUE(copy.hasFlags({"plain_weights"}));
  EXPECT_EQ(copy.getNode(2).getPlainWeights().at(1).getFlattened(false),
            tc.getNode(2).getPlainWeights().at(1).getFlattened(false));

  TensorCircuit assigned{TensorCircuitConfig()};
  // Assignment follows the same rule as the copy constructor: init_arch comes along, the weights
  // do not.
  assigned = tc;
  EXPECT_EQ(assigned.getNumNodes(), 3);
  EXPECT_EQ(assigned.getFlagsAsString(), "[init_arch]");
  // The count is available without any weight values being held.
  EXPECT_EQ(assigned.getNumParameters(), 6 * 4 + 4);
  EXPECT_EQ(assigned.getNumNodes(FULLY_CONNECTED_NODE), 1);
  EXPECT_EQ(assigned.getNumNodes(set<NodeType>{FULLY_CONNECTED_NODE, NODE_INPUT}), 2);
  // Only the forbidden flags that are really set are listed, so x does not appear.
  EXPECT_EQ(errorOf([&] { tc.assertNoFlags({"plain_weights", "x"}, "op"); }),
            "op: tensor-circuit has flags not allowed in this operation, [plain_weights]");
  EXPECT_EQ(errorOf([&] { tc.getHeContext(); }), "Tensor circuit has uninitialized HE");
  EXPECT_EQ(errorOf([&] { tc.getNeuralNetConfig(); }), "NeuralNetConfig not set");
  EXPECT_THROW(tc.getNode(3), out_of_range);
}

TEST(TensorCircuitTest, RemoveNodeOnlyUnconnectedLast)
{
  TensorCircuit tc{TensorCircuitConfig()};
  buildFlattenFc(tc);
  // Node 2 is the last one but is still fed by Flatten, and being last is not enough for removal.
  EXPECT_EQ(errorOf([&] { tc.removeNode(2); }), "not supported yet");
  EXPECT_THROW(tc.removeNode(3), out_of_range);
  // With no inputs and no consumers, this new node 3 can be removed again.
  tc.addNode(NODE_FLATTEN, {});
  tc.removeNode(3);
  EXPECT_EQ(tc.getNumNodes(), 3);
}

TEST(TensorCircuitTest, AggregateSliceNodes)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = addInput(tc, NnDataShape({0, 20, 5}, true, false));
  auto s1 = addTyped<SliceNode>(tc, NODE_SLICE, {in});
  s1->axes = {1};
  s1->starts = {2};
  s1->ends = {10};
  auto s2 = addTyped<SliceNode>(tc, NODE_SLICE, {s1});
  s2->axes = {1, 2};
  s2->starts = {1, 0};
  s2->ends = {4, 3};
  auto consumer = tc.addNode(NODE_REDUCE_SUM, {s2});
  // The second slice counts from where the first one starts. On axis 1, [1, 4) inside [2, 10)
  // becomes [2 + 1, 2 + 4) = [3, 6); axis 2 is cut by the second slice alone and keeps [0, 3).
  tc.aggregateSliceNodes();
  ASSERT_EQ(tc.getNumNodes(), 3);
  auto& merged = dynamic_cast<SliceNode&>(tc.getNode(1));
  EXPECT_EQ(merged.axes, (vector<int>{1, 2}));
  EXPECT_EQ(merged.starts, (vector<int>{3, 0}));
  EXPECT_EQ(merged.ends, (vector<int>{6, 3}));
  // The consumer must be relinked to the merged node, and its index moves from 3 to 2 to close the
  // gap.
  EXPECT_EQ(tc.getNode(2).inputNodes.at(0), &merged);
  EXPECT_EQ(tc.getNode(2).index, 2);

  // A first slice with two consumers stays apart.
  TensorCircuit branched{TensorCircuitConfig()};
  auto in2 = addInput(branched, NnDataShape({0, 20}, true, false));
  auto a = branched.addNode(NODE_SLICE, {in2});
  branched.addNode(NODE_SLICE, {a});
  // This second consumer reads the first slice's own output, which would be gone after a merge.
  branched.addNode(NODE_REDUCE_SUM, {a});
  branched.aggregateSliceNodes();
  EXPECT_EQ(branched.getNumNodes(), 4);
}

TEST(TensorCircuitTest, LeadingFirstNodeAndOrderQueries)
{
  TensorCircuit tc{TensorCircuitConfig()};
  buildFlattenFc(tc);
  EXPECT_EQ(tc.getLeadingFirstNodeIndex(), 1);
  EXPECT_EQ(tc.getInputNodeIndex(), 0);
  EXPECT_EQ(tc.getLastNodeIndex(), 2);
  EXPECT_EQ(tc.getNodesFedByInput(), (vector<int>{1}));
  // A first node is one fed directly by the input, so it is Flatten at index 1 and not the input
  // at index 0.
  EXPECT_TRUE(tc.getNode(1).isFirstNode());
  EXPECT_FALSE(tc.getNode(2).isFirstNode());
  EXPECT_EQ(errorOf([&] { tc.runHe({}); }), "TensorCircuit::runHe not implemented");
}

TEST(TensorCircuitTest, SaveLoad)
{
  TensorCircuitConfig config;
  // The loading circuit starts from a default config, so finding this mode there shows that load
  // replaces it.
  config.mode = "m";
  TensorCircuit tc(config);
  buildFlattenFc(tc);
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  StepInitRandomWeights(-1, 1, 0.5).apply(tc);
  tc.getNode(1).tags.insert("tagLargeActivationRoot");
  stringstream ss;
  streamoff written = tc.save(ss);
  TensorCircuit loaded{TensorCircuitConfig()};
  // Load must consume exactly as many bytes as save reported, or whatever follows in the same
  // stream would be misread.
  EXPECT_EQ(loaded.load(ss), written);
  EXPECT_EQ(loaded.getConfig().mode, "m");
  EXPECT_EQ(loaded.getFlagsAsString(), "[init_arch,plain_weights]");
  ASSERT_EQ(loaded.getNumNodes(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded.getNode(i).getType(), tc.getNode(i).getType());
    EXPECT_EQ(loaded.getNode(i).name, tc.getNode(i).name);
    EXPECT_EQ(loaded.getNode(i).outputShape, tc.getNode(i).outputShape);
    EXPECT_EQ(loaded.graph.getInboundNodes(i), tc.graph.getInboundNodes(i));
  }
  EXPECT_EQ(loaded.getNode(1).tags, tc.getNode(1).tags);
  auto& fc = dynamic_cast<FcNode&>(loaded.getNode(2));
  EXPECT_EQ(fc.units, 4);
  EXPECT_EQ(fc.getPlainWeights().at(0).getFlattened(false), tc.getNode(2).getPlainWeights().at(0).getFlattened(false));

  // A stream naming node type 1 is refused.
  stringstream bad;
  // Written by hand in the order load expects: graph, config, a count, then the type of the first
  // node. A change to that layout has to be repeated here, or the test would fail for another
  // reason.
  tc.graph.save(bad);
  config.save(bad);
  BinIoUtils::writeSizeT(bad, 1);
  BinIoUtils::writeInt32(bad, 1);
  EXPECT_EQ(errorOf([&] { TensorCircuit{TensorCircuitConfig()}.load(bad); }), "not supported yet");
}
