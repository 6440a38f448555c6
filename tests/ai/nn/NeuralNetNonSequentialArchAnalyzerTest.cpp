/*
 * Checks the analysis that decides, for nodes with two inputs, whether the scale of either input
 * may be changed without disturbing the other. Networks are put together with a chained builder,
 * parsed into circuits, and their polynomials marked as squares before the analyzer runs. One test
 * compares the resulting pairs over a table of network shapes, the other looks at the two graph
 * walks on a residual network.
 */
#include <gtest/gtest.h>

#include "ai/nn/NeuralNetNonSequentialArchAnalyzer.h"
#include "ai/nn/NnTestNetworks.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

// Builds networks over x [N, 1, 2, 2] from 1x1 convolutions, squares and two-input operators.
struct Net
{
  OnnxBuilder o;
  // Numbers the weights, so every convolution gets an initializer name of its own.
  int convs = 0;

  // Declares the shared input and the exponent used by square(), so a network can start from "x"
  // right away.
  Net()
  {
    o.input("x", {-1, 1, 2, 2});
    o.init("two", {}, {2});
  }
  // The output name doubles as the node name. Returning the object itself is what allows the calls
  // to be chained, as in the other methods.
  Net& conv(const string& in, const string& out)
  {
    string w = "w" + to_string(convs++);
    o.init(w, {1, 1, 1, 1}, {0.5f});
    attrInts(o.node("Conv", {in, w}, {out}, out), "kernel_shape", {1, 1});
    return *this;
  }
  Net& square(const string& in, const string& out)
  {
    o.node("Pow", {in, "two"}, {out}, out);
    return *this;
  }
  Net& flatten(const string& in, const string& out)
  {
    attrInt(o.node("Flatten", {in}, {out}, out), "axis", 1);
    return *this;
  }
  Net& op(const string& type, const string& a, const string& b, const string& out)
  {
    o.node(type, {a, b}, {out}, out);
    return *this;
  }
};

// Squares follow their input's scale; general polynomials would choose their own.
void makeSquares(TensorCircuit& tc)
{
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (tc.getNode(i).getType() == NODE_POLYNOMIAL)
      dynamic_cast<PolyNode&>(tc.getNode(i)).activationType = PolyNode::squareActivation;
}

// The pair of the single two-input node of the circuit; every other node must be (false, false).
pair<bool, bool> pairOfTwoInputNode(const TensorCircuit& tc)
{
  // The result has one pair per node, indexed like the circuit; the size check comes before the
  // indexing below.
  vector<pair<bool, bool>> safe = NeuralNetNonSequentialArchAnalyzer(tc).getSafeToChange();
  EXPECT_EQ(static_cast<int>(safe.size()), tc.getNumNodes());
  pair<bool, bool> res{false, false};
  int found = 0;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (tc.graph.getInboundNodes(i).size() == 2) {
      res = safe[i];
      ++found;
    } else
      EXPECT_EQ(safe[i], make_pair(false, false)) << i;
  // Without this count, a circuit lacking a two-input node would return the initial (false, false)
  // and could pass for a real result.
  EXPECT_EQ(found, 1);
  return res;
}

} // namespace

TEST(NeuralNetNonSequentialArchAnalyzerTest, SafeToChangeTable)
{
  struct Case
  {
    string title;
    Net net;
    // One flag per operand, in operand order: Add(c1, a) expects {true, false} when just c1 comes
    // from a convolution.
    pair<bool, bool> expected;
  };
  vector<Case> cases;
  // Residual: add(conv2(act), act) with act = square(conv1(x)).
  cases.push_back({"residual", Net().conv("x", "c1").square("c1", "a").conv("a", "c2").op("Add", "c2", "a", "y"),
                   {true, true}});
  // Both operands trace back to c1, so changing its scale for one side would change the other side
  // too.
  cases.push_back({"two branches of one convolution",
                   Net().conv("x", "c1").square("c1", "a").flatten("a", "f1").flatten("c1", "f2").op("Add", "f1", "f2", "y"),
                   {false, false}});
  // The square is taken of x itself, so no convolution lies on that side where a new scale could
  // be set.
  cases.push_back({"input through activations only", Net().conv("x", "c1").square("x", "a").op("Add", "c1", "a", "y"),
                   {true, false}});
  // The same two operands as in the next case, yet a product allows neither change where a
  // subtraction allows both.
  cases.push_back({"product of two tensors", Net().conv("x", "c1").conv("x", "c2").op("Mul", "c1", "c2", "y"),
                   {false, false}});
  cases.push_back({"two independent convolutions", Net().conv("x", "c1").conv("x", "c2").op("Sub", "c1", "c2", "y"),
                   {true, true}});
  for (Case& c : cases) {
    ParsedModel m(c.net.o.bytes());
    // Must come before the analysis, which would otherwise see polynomials that pick their own
    // output scale.
    makeSquares(m.tc);
    EXPECT_EQ(pairOfTwoInputNode(m.tc), c.expected) << c.title;
  }
}

TEST(NeuralNetNonSequentialArchAnalyzerTest, SequentialNetworkAndWalks)
{
  ParsedModel seq(denseSquareOnnx());
  for (auto p : NeuralNetNonSequentialArchAnalyzer(seq.tc).getSafeToChange())
    EXPECT_EQ(p, make_pair(false, false));

  ParsedModel m(Net().conv("x", "c1").square("c1", "a").conv("a", "c2").op("Add", "c2", "a", "y").o.bytes());
  makeSquares(m.tc);
  NeuralNetNonSequentialArchAnalyzer an(m.tc);
  // Nodes in order: input, first convolution, square, second convolution, addition.
  ASSERT_EQ(m.tc.getNumNodes(), 5);
  int conv1 = 1, act = 2, conv2 = 3, add = 4;
  ASSERT_EQ(m.tc.getNode(act).getType(), NODE_POLYNOMIAL);
  // The walk goes back from the node until it meets one that sets its own scale. The square passes
  // on to conv1, conv2 stops at itself, and the input gives -1 because nothing lies behind it.
  EXPECT_EQ(an.getFirstOutputScaleIndependentOfInputScaleNode(act), conv1);
  EXPECT_EQ(an.getFirstOutputScaleIndependentOfInputScaleNode(conv2), conv2);
  EXPECT_EQ(an.getFirstOutputScaleIndependentOfInputScaleNode(m.tc.getInputNodeIndex()), -1);
  // A change at the first convolution reaches the activation and the addition, not the second convolution.
  EXPECT_EQ(an.getOutputScaleAffectedNodes(conv1, add), (set<int>{conv1, act, add}));
  // The start has to be a node that sets its own scale; the square follows its input, so the
  // assertion fires.
  EXPECT_THROW(an.getOutputScaleAffectedNodes(act, add), assert_error);
}
