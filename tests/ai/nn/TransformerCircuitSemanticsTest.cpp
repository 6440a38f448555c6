/*
 * Generates small ONNX models, parses them into tensor circuits and checks how the semantics pass
 * groups the nodes that follow a squaring and which groups it tags as large activations. The pass
 * writes its tags into the circuit it was given and keeps the group of each node itself, so the
 * tests read tags from the circuit and groups from the pass, both after run.
 */
#include <gtest/gtest.h>

#include "ai/nn/NnTestNetworks.h"
#include "ai/nn/TransformerCircuitSemantics.h"

using namespace std;
using namespace ulvarix;

namespace {

// x [N, 4] -> Gemm -> square -> `muls` products by a weight vector -> Gemm -> y.
string runOnnx(int muls, bool secondSquare = false)
{
  OnnxBuilder o;
  o.input("x", {-1, 4});
  // The identity weights make h equal to x, and each later step up to fc2 keeps the shape [N, 4].
  vector<float> eye = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  o.init("W", {4, 4}, eye).init("W2", {4, 1}, {1, 1, 1, 1}).init("two", {}, {2}).init("v", {4}, {1, 2, 3, 4});
  o.node("Gemm", {"x", "W"}, {"h"}, "fc1");
  o.node("Pow", {"h", "two"}, {"a"}, "sq");
  string in = "a";
  if (secondSquare) {
    // Both squares read h, and their product becomes the input of the chain of products.
    o.node("Pow", {"h", "two"}, {"b"}, "sq2");
    o.node("Mul", {"a", "b"}, {"ab"}, "ab");
    in = "ab";
  }
  for (int i = 0; i < muls; ++i) {
    string out = "m" + to_string(i);
    o.node("Mul", {in, "v"}, {out}, out);
    in = out;
  }
  o.node("Gemm", {in, "W2"}, {"y"}, "fc2");
  return o.bytes();
}

vector<int> tagged(const TensorCircuit& tc, const string& tag)
{
  vector<int> res;
  // Nodes are visited by rising index, so the result is sorted, and it is empty when no node has
  // the tag.
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (tc.getNode(i).tags.count(tag))
      res.push_back(i);
  return res;
}

} // namespace

TEST(TransformerCircuitSemanticsTest, LargeRunsAreTagged)
{
  ParsedModel large(runOnnx(20));
  TransformerCircuitSemantics sem(large.tc, 1);
  // Capturing starts after parsing, so only what run prints is compared.
  testing::internal::CaptureStdout();
  sem.run();
  // The 21 members are the square and its 20 products.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Tensor circuit semantics tagged 1 groups, 21 members per group. Skipped 0 groups\n");
  vector<int> roots = tagged(large.tc, TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT);
  vector<int> ends = tagged(large.tc, TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END);
  ASSERT_EQ(roots.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(large.tc.getNode(roots[0]).getType(), NODE_POLYNOMIAL);
  // The sink is the last product, read by the fully connected node outside the run.
  EXPECT_EQ(large.tc.graph.getOutboundNodes(ends[0]), vector<int>{large.tc.getLastNodeIndex()});

  // One product fewer gives a run of 20 members, which is too short to be tagged. The two models
  // together pin the threshold between 20 and 21.
  ParsedModel small(runOnnx(19));
  testing::internal::CaptureStdout();
  TransformerCircuitSemantics(small.tc, 1).run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Tensor circuit semantics tagged 0 groups. Skipped 0 groups\n");
  EXPECT_TRUE(tagged(small.tc, TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT).empty());
}

TEST(TransformerCircuitSemanticsTest, GroupsAndNames)
{
  ParsedModel dense(denseSquareOnnx());
  TransformerCircuitSemantics sem(dense.tc, 0);
  sem.run();
  int poly = -1;
  for (int i = 0; i < dense.tc.getNumNodes(); ++i)
    if (dense.tc.getNode(i).getType() == NODE_POLYNOMIAL)
      poly = i;
  ASSERT_GE(poly, 0);
  // Groups are indexed by node and start at 0, with -1 for a node outside any group. Here the
  // square is a group of its own.
  for (int i = 0; i < dense.tc.getNumNodes(); ++i)
    EXPECT_EQ(sem.getNodeGroups()[i], i == poly ? 0 : -1);

  // Two squares of one node open a single group; their equal-shaped product joins it.
  ParsedModel twoRoots(runOnnx(1, true));
  TransformerCircuitSemantics sem2(twoRoots.tc, 0);
  sem2.run();
  int grouped = 0;
  for (int g : sem2.getNodeGroups()) {
    EXPECT_TRUE(g == -1 || g == 0);
    grouped += g == 0;
  }
  // Three nodes stay outside: the input and the two fully connected ones. Both squares, their
  // product and the product by v share group 0.
  EXPECT_EQ(grouped, twoRoots.tc.getNumNodes() - 3);

  // The first number in the name counts, not the last.
  EXPECT_EQ(TransformerCircuitSemantics::extractNumberFromLayerName("layer_12_dense_3"), 12);
  EXPECT_EQ(errorOf([] { TransformerCircuitSemantics::extractNumberFromLayerName("dense"); }),
            "Cannot find number in layer name: dense");
}
