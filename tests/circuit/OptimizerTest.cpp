/*
 * Checks the circuit optimiser's passes, first singly and then through runAllPasses. Where values
 * matter, a computation is recorded into a circuit, a pass rewrites that circuit in place, and its
 * gates, chain indexes and printed text are compared with what the rewrite should leave. The
 * circuit is then replayed on the mockup context and must give the numbers of running the same
 * lambda directly, so a pass that saves gates but changes results fails. Helper functions,
 * signatures and bootstrap cases use small graphs wired by hand, where node ids and chain indexes
 * are chosen exactly.
 */
#include <complex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "circuit/CircuitOptimizer.h"
#include "circuit/CircuitOptimizerMergeNodes.h"
#include "circuit/CircuitOptimizerMoveSetCI.h"
#include "circuit/CircuitOptimizerRotationDependency.h"
#include "circuit/CircuitTestUtils.h"
#include "circuit/OperationNodes.h"
#include "circuit/PassTestUtils.h"
#include "hebase/PTile.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;
using namespace ulvarix::circuit::test;

namespace {

// Adds to the record-and-replay fixture a body shared by two tests, which differ only in whether
// the outputs may be lowered.
class OptimizerTest : public RecordAndReplay
{
protected:
  void moveSetCI(bool lowerOutputs);
};

CTile sumOf(const CTile& a, const CTile& b)
{
  // add works in place, so the sum is built on a copy and both operands stay usable for further
  // gates.
  CTile r = a;
  r.add(b);
  return r;
}

} // namespace

TEST_F(OptimizerTest, SquaresAndZeroAdditions)
{
  Computation f = [](const HeContext&, const CTile& x) {
    CTile sq = x;
    sq.multiply(x);
    CTile a = sq;
    // The additions straddle the pass's threshold: 0 is dropped as an integer node and 5e-11 and
    // -5e-11 as double nodes, while 1e-10 and 1 stay. That gives the differences of 1 and 2
    // checked below.
    a.addScalar(0);
    a.addScalar(5e-11);
    a.addScalar(-5e-11);
    a.addScalar(1e-10);
    a.addScalar(1);
    CTile b = sq;
    b.multiplyScalar(2);
    b.addScalar(complex<double>(0, 1));
    CTile c = sq;
    c.rotate(1);
    CTile raw = x;
    raw.multiplyRaw(x);
    raw.relinearize();
    raw.rescale();
    return sumOf(sumOf(a, b), sumOf(c, raw));
  };
  Circuit circuit = record(f);
  // Reading an absent gate with operator[] gives 0, so the same lookups work once a pass has
  // removed the last node of a kind.
  map<string, int> before = gateCounts(circuit);
  ASSERT_EQ(before["MUL"], 1);
  // This pointer keeps the product alive after the pass takes it out of the circuit, so its
  // indexes can still be compared with those of its replacement.
  shared_ptr<Node> mul = nodesOf(circuit, "MUL")[0];
  ASSERT_EQ(mul->getInputIds()[0], mul->getInputIds()[1]);

  CircuitOptimizerReplaceMulWithSqr sqr;
  sqr.verbosity = 1;
  testing::internal::CaptureStdout();
  sqr.optimize(circuit);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Circuit optimization: Replace mul with sqr - replaced 1 nodes\n");
  map<string, int> after = gateCounts(circuit);
  EXPECT_EQ(after["MUL"], 0);
  EXPECT_EQ(after["SQ"], 1);
  EXPECT_EQ(after["MUL_RAW"], 1) << "raw products stay";
  shared_ptr<Node> sq = nodesOf(circuit, "SQ")[0];
  // The readers are the first scalar addition of a, the scalar multiplication of b and the
  // rotation of c; the replacement has to take over these edges.
  EXPECT_EQ(sq->getConsumers().size(), 3u);
  EXPECT_EQ(sq->getChainIndex(), mul->getChainIndex());
  EXPECT_EQ(sq->getExecutionIndex(), mul->getExecutionIndex());
  EXPECT_EQ(mul->getInputs()[0]->getConsumers().size(), 3u) << "x feeds the square once and the raw product twice";

  CircuitOptimizerAddScalar0 zero;
  testing::internal::CaptureStdout();
  zero.optimize(circuit);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  after = gateCounts(circuit);
  EXPECT_EQ(before["ADD_SCALAR_INT"] - after["ADD_SCALAR_INT"], 1);
  EXPECT_EQ(before["ADD_SCALAR_DOUBLE"] - after["ADD_SCALAR_DOUBLE"], 2);
  // A complex addition is not treated as a zero addition, even when both of its parts are 0.
  EXPECT_FALSE(CircuitOptimizerAddScalar0::isAddScalar0(make_shared<AddScalarComplexNode>(1, complex<double>(0, 0))));
  EXPECT_FALSE(CircuitOptimizerAddScalar0::isAddScalar0(make_shared<AddScalarIntNode>(1, 1)));
  for (const auto& n : nodesOf(circuit, "ADD_SCALAR_DOUBLE"))
    EXPECT_DOUBLE_EQ(dynamic_cast<AddScalarDoubleNode&>(*n).getParameter(), 1e-10);
  expectNear(replay(circuit), direct(f));
}

TEST_F(OptimizerTest, DepthHelpers)
{
  auto in = make_shared<InputCtxtNode>(1);
  in->setChainIndex(3);
  shared_ptr<Node> neg = make_shared<NegNode>(2);
  wire(neg, {in});
  neg->setChainIndex(1);
  // The input is at chain index 3 and the negation at 1, so the step between them consumes 3 - 1 =
  // 2.
  EXPECT_EQ(CircuitOptimizer::getNodeDepthConsumption(neg), 2);
  // Now the result would sit at 4, above its input at 3. An ordinary operation cannot raise the
  // chain index, so this is reported as an error rather than as a consumption of -1.
  neg->setChainIndex(4);
  EXPECT_EQ(errorOrEmpty([&] { CircuitOptimizer::getNodeDepthConsumption(neg); }), "Unexpected rise of CI ");
  shared_ptr<Node> x = in;
  map<uint64_t, int> needs;
  // Needs are looked up by consumer id. The negation, node 2, has no entry yet, and that throws
  // instead of counting as 0, so consumers must be entered before their producers are asked about.
  EXPECT_THROW(CircuitOptimizer::getMaxConsumerNeeds(x, needs), out_of_range);
  // A negative need is clamped to 0, the lowest chain index.
  needs[2] = -3;
  EXPECT_EQ(CircuitOptimizer::getMaxConsumerNeeds(x, needs), 0);
  needs[2] = 4;
  EXPECT_EQ(CircuitOptimizer::getMaxConsumerNeeds(x, needs), 4);
}

TEST_F(OptimizerTest, MergeDuplicates)
{
  vector<double> yv = {0.5, 1, -1, 2, 0.25, 3, 1, -2};
  vector<double> pv = {1, 2, 3, 4, 5, 6, 7, 8};
  auto build = [&](const HeContext& he, const CTile& x) {
    CTile y = encrypt(he, yv);
    PTile p(he), p2(he);
    Encoder(he).encode(p, pv);
    Encoder(he).encode(p2, pv);
    // One product three times, with the operands swapped in m3. c1 and c2 below compute it again,
    // which makes the five MUL nodes.
    CTile m1 = x, m2 = x, m3 = y;
    m1.multiply(y);
    m2.multiply(y);
    m3.multiply(x);
    CTile r1 = sumOf(m1, m2);
    CTile r2 = m3, r3 = m1, r4 = m1;
    // r2 and r3 rotate different nodes until m3 is merged into m1; only then do they become
    // duplicates, so merging has to carry on through consumers. Rotating by -3 equals rotating by
    // 5 on 8 slots, so r4 stays separate.
    r2.rotate(3);
    r3.rotate(3);
    r4.rotate(-3);
    CTile c1 = x, c2 = x;
    c1.multiply(y);
    c1.add(y);
    c2.multiply(y);
    c2.add(y);
    CTile raw1 = x, raw2 = x;
    raw1.multiplyRaw(y);
    raw2.multiplyRaw(y);
    raw1.rescale();
    raw2.rescale();
    CTile q1 = x, q2 = x, q3 = x;
    // q1 and q2 share the plaintext node of p, while q3 reads p2, a separate node with equal
    // values. Merging by node identity removes one product, merging by content two.
    q1.multiplyPlain(p);
    q2.multiplyPlain(p);
    q3.multiplyPlain(p2);
    return sumOf(sumOf(sumOf(r1, r2), sumOf(r3, r4)), sumOf(sumOf(c1, c2), sumOf(sumOf(raw1, raw2), sumOf(q1, sumOf(q2, q3)))));
  };
  Computation f = build;
  Circuit circuit = record(f);
  // This copy stays unmerged while the first pass works on circuit. It serves as the reference for
  // execution indexes and then as the input of the second pass.
  Circuit bySignature = circuit;
  map<string, int> before = gateCounts(circuit);
  ASSERT_EQ(before["MUL"], 5);

  CircuitOptimizerMergeNodes merge;
  merge.verbosity = 2;
  testing::internal::CaptureStdout();
  merge.optimize(circuit);
  string printed = testing::internal::GetCapturedStdout();
  map<string, int> after = gateCounts(circuit);
  // The five products x*y, y*x are one; ADD(MUL(x, y), y) twice is one.
  EXPECT_EQ(after["MUL"], 1);
  EXPECT_EQ(before["ROTATE"] - after["ROTATE"], 1);
  EXPECT_EQ(after["MUL_RAW"], before["MUL_RAW"]);
  EXPECT_EQ(after["RESC"], before["RESC"]);
  EXPECT_EQ(before["PMUL"] - after["PMUL"], 1) << "equal plaintexts in distinct nodes are not compared by content";
  EXPECT_NE(printed.find("Circuit optimization: Merge Nodes -     removed 4 MUL nodes\n"), string::npos) << printed;
  // The surviving product is the one recorded first.
  shared_ptr<Node> kept = nodesOf(circuit, "MUL")[0];
  for (const auto& n : bySignature.getNodes())
    if (string(n->getGateListName()) == "MUL") {
      // The survivor has to come no later than the products it replaces, or a consumer of an
      // earlier one could run before its input exists.
      EXPECT_LE(kept->getExecutionIndex(), n->getExecutionIndex());
    }
  expectNear(replay(circuit), direct(f));

  CircuitOptimizerMergeNodes byContent(true);
  byContent.optimize(bySignature);
  EXPECT_EQ(before["PMUL"] - gateCounts(bySignature)["PMUL"], 2);
  expectNear(replay(bySignature), direct(f));
}

TEST_F(OptimizerTest, MergeSignatures)
{
  Circuit c;
  auto a = make_shared<InputCtxtNode>(1);
  auto b = make_shared<InputCtxtNode>(2);
  shared_ptr<Node> sub = make_shared<SubNode>(3);
  wire(sub, {a, b});
  shared_ptr<Node> rot = make_shared<RotateNode>(4, -3);
  wire(rot, {a});
  shared_ptr<Node> setci = make_shared<SetCINode>(5, 2);
  wire(setci, {a});
  shared_ptr<Node> mulRaw = make_shared<MulRawNode>(6);
  wire(mulRaw, {a, b});
  shared_ptr<Node> mul = make_shared<MulNode>(7);
  wire(mul, {b, a});
  CircuitOptimizerMergeNodes m;
  // A signature joins the gate name, the input ids and any parameter. Subtraction depends on
  // operand order, so its ids stay in the order given.
  EXPECT_EQ(m.getNodeSignature(sub, c), "SUB-1-2");
  // The second dash is the minus sign of the rotation by -3.
  EXPECT_EQ(m.getNodeSignature(rot, c), "ROTATE-1--3");
  EXPECT_EQ(m.getNodeSignature(setci, c), "SET_CI-1-2");
  // An empty signature keeps a node out of merging, in line with the raw products that survive in
  // the test above.
  EXPECT_EQ(m.getNodeSignature(mulRaw, c), "");
  string s = m.getNodeSignature(mul, c);
  EXPECT_TRUE(s == "MUL-1-2" || s == "MUL-2-1");
  // Multiplication commutes, so its inputs are ordered by node address and x*y and y*x get one
  // signature. Addresses vary between runs, hence the expectation is computed here rather than
  // fixed.
  EXPECT_EQ(s, a.get() < b.get() ? "MUL-1-2" : "MUL-2-1");
}

TEST_F(OptimizerTest, RotationDependencyMaps)
{
  CircuitOptimizerRotationDependency r;
  // The offsets depend on the slot count, so asking for them before it is set is an error.
  EXPECT_EQ(errorOrEmpty([&] { r.setSupportedOffsets(); }), "Expecting slotCount field to be set by optimize()");
  r.slotCount = 16;
  r.setSupportedOffsets();
  // Powers of two below 16, and negative ones down to -4. Rotating by -8 would be the same as
  // rotating by 8 on 16 slots.
  EXPECT_EQ(r.supportedOffsets, (set<int>{-4, -2, -1, 1, 2, 4, 8}));
  map<int, shared_ptr<Node>> rot;
  for (int k : {1, 2, 3, 5, 8, 9})
    rot[k] = nullptr;
  // Consecutive rotations collapse into ranges, and the offset 0 in the next case is left out
  // because it moves nothing.
  EXPECT_EQ(r.getRotationSetSignature(rot), "1-3,5,8-9");
  map<int, shared_ptr<Node>> rot2 = {{0, nullptr}, {4, nullptr}};
  EXPECT_EQ(r.getRotationSetSignature(rot2), "4");

  map<int, shared_ptr<Node>> three = {{3, nullptr}, {5, nullptr}, {6, nullptr}};
  auto& m16 = r.createRotationDependencyMap(three);
  // Source 0 is the unrotated input. With 16 slots, 3 is made from it directly, then 5 = 3 + 2 and
  // 6 = 5 + 1, each of these two by one supported step.
  EXPECT_EQ(m16.at(3).source, 0);
  EXPECT_EQ(m16.at(3).step, 3);
  EXPECT_EQ(m16.at(5).source, 3);
  EXPECT_EQ(m16.at(5).step, 2);
  EXPECT_EQ(m16.at(6).source, 5);
  EXPECT_EQ(m16.at(6).step, 1);

  CircuitOptimizerRotationDependency r8;
  r8.slotCount = 8;
  auto& m8 = r8.createRotationDependencyMap(three);
  EXPECT_EQ(r8.supportedOffsets, (set<int>{-2, -1, 1, 2, 4}));
  // With 8 slots the chain runs the other way: 0 - 2 = -2, which is 6 modulo 8, then 6 - 1 = 5 and
  // 5 - 2 = 3. Every step is now a single supported offset.
  EXPECT_EQ(m8.at(6).source, 0);
  EXPECT_EQ(m8.at(6).step, -2);
  EXPECT_EQ(m8.at(5).source, 6);
  EXPECT_EQ(m8.at(5).step, -1);
  EXPECT_EQ(m8.at(3).source, 5);
  EXPECT_EQ(m8.at(3).step, -2);
  ostringstream out;
  r8.printRotationDependencyMap(out);
  // Target and source are printed in binary and decimal, and a negative step shows as a right
  // shift: 5 is 6 moved by -1.
  EXPECT_NE(out.str().find("0000000101( 5) = 0000000110( 6)>>1\n"), string::npos) << out.str();
}

TEST_F(OptimizerTest, RotationDependenciesReplay)
{
  Computation f = [](const HeContext&, const CTile& x) {
    CTile a = x, b = x, c = x, d = x, e = x;
    a.rotate(1);
    b.rotate(2);
    // Of the rotations of x, only 3 is not itself a supported offset on 8 slots, so it gains from
    // building on another: 1 + 2 = 3.
    c.rotate(3);
    d.rotate(-1);
    e.rotate(7); // the same rotation as -1
    // A second source node, whose rotations must not be mixed with those of x. Both are expected
    // to stay as recorded.
    CTile y = x;
    y.multiplyScalar(3);
    CTile u = y, v = y;
    u.rotate(1);
    v.rotate(5);
    return sumOf(sumOf(sumOf(a, b), sumOf(c, d)), sumOf(e, sumOf(u, v)));
  };
  Circuit circuit = record(f);
  CircuitOptimizerRotationDependency pass;
  pass.verbosity = 1;
  testing::internal::CaptureStdout();
  pass.optimize(circuit);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Circuit optimization: Rotation dependencies - added 1 dependencies\n");
  // rotate(x, 3) now reads rotate(x, 1) and rotates it by 2.
  int rewired = 0;
  for (const auto& n : nodesOf(circuit, "ROTATE")) {
    auto in = n->getInputs()[0];
    if (string(in->getGateListName()) == "ROTATE") {
      ++rewired;
      EXPECT_EQ(dynamic_cast<RotateNode&>(*n).getParameter(), 2);
      EXPECT_EQ(dynamic_cast<RotateNode&>(*in).getParameter(), 1);
    }
  }
  EXPECT_EQ(rewired, 1);
  expectNear(replay(circuit), direct(f));
}

void OptimizerTest::moveSetCI(bool lowerOutputs)
{
  // Has to be set before recording, because record, direct and prepare all encrypt x at this chain
  // index.
  xChainIndex = 5;
  Computation f = [](const HeContext& he, const CTile& x) {
    CTile m = x;
    m.multiply(x);
    CTile n = x;
    n.setChainIndex(2);
    n.negate();
    PTile p(he);
    Encoder(he).encode(p, vector<double>(8, 2.0), 4);
    CTile q = x;
    q.setChainIndex(4);
    q.multiplyPlain(p);
    // The operands arrive at different levels: m at 5 - 1 = 4, n at 2 and, after its plaintext
    // product, q at 4 - 1 = 3. The sums settle on the lowest, 2, so work done higher up is wasted
    // and can be moved down.
    CTile r = sumOf(m, n);
    r.add(q);
    return r;
  };
  Circuit circuit = record(f);
  auto plain = dynamic_pointer_cast<InputPtxtNode>(nodesOf(circuit, "SET").at(0));
  ASSERT_EQ(plain->getValues().getChainIndex(), 4);
  ASSERT_EQ(circuit.getNodeById(circuit.getNodeIdByLabel("r"))->getChainIndex(), 2);
  const int outputChainIndex = lowerOutputs ? 0 : 2;
  CircuitOptimizerMoveSetCI pass(0, lowerOutputs);
  pass.verbosity = 1;
  testing::internal::CaptureStdout();
  pass.optimize(circuit);
  string printed = testing::internal::GetCapturedStdout();
  // The recording lowered x explicitly twice and aligned operands by more settings.
  EXPECT_GE(pass.getCounters().at("removed SET_CI"), 2);
  EXPECT_EQ(pass.getCounters().at("reduced SET"), 1);
  EXPECT_EQ(printed.find("Circuit optimization: Move Set CI - \nCircuit optimization:   reduced CI: "), 0u) << printed;
  EXPECT_TRUE(nodesOf(circuit, "SET_CI").size() <= 4u);
  // The plaintext product consumes one level and feeds nodes that need none.
  EXPECT_EQ(plain->getValues().getChainIndex(), outputChainIndex + 1);
  for (const auto& n : circuit.getNodes()) {
    string g = n->getGateListName();
    if (g == "OUTPUT" || g == "ADD") {
      EXPECT_EQ(n->getChainIndex(), outputChainIndex) << g;
    }
    // There is no bootstrap in this circuit, so the chain index may stay or fall along an edge but
    // never rise.
    for (const auto& in : n->getInputs())
      EXPECT_GE(in->getChainIndex(), n->getChainIndex()) << g;
  }
  // Every SET_CI left lowers an edge from x.
  for (const auto& s : nodesOf(circuit, "SET_CI"))
    EXPECT_EQ(string(s->getInputs()[0]->getGateListName()), "READ");
  // The runner is driven by hand instead of through replay, because the chain index of the
  // computed output is needed as well as its values.
  Runner runner(*he, circuit);
  prepare(runner, circuit);
  runner.run();
  EXPECT_EQ(runner.getCTileByLabel("r")->getChainIndex(), outputChainIndex);
  expectNear(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("r")), direct(f));
}

// The output is recorded at chain index 2. It keeps it, which its model may have chosen because the values would
// not fit lower; where asked (a caller whose outputs carry only values within the range), it goes down to 0.
TEST_F(OptimizerTest, MoveSetCIKeepsTheOutputsChainIndex) { moveSetCI(false); }
TEST_F(OptimizerTest, MoveSetCILowersTheOutputsWhereAsked) { moveSetCI(true); }

namespace {

// Call once after the last add. Until then nodes name their inputs by id only; buildEdges links
// them, which getInputs and the passes rely on.
void finish(Circuit& c)
{
  c.uniteNodeMaps();
  c.populateNodesToGroups();
  c.populateGroupsToNodes();
  c.buildEdges();
}

// Ids are handed out in order from 1, so the literal ids in the tests below depend on the order of
// these calls. The extra arguments follow the id in the node's constructor.
template <typename T, typename... Args>
shared_ptr<Node> add(Circuit& c, const vector<uint64_t>& ins, int chainIndex, Args... args)
{
  auto n = make_shared<T>(c.takeNewNodeId(), args...);
  for (uint64_t i : ins)
    n->addInputId(i);
  n->setChainIndex(chainIndex);
  return c.addNode(n);
}

} // namespace

TEST(OptimizerEdgeTest, MergeCrossedBootstrapReal)
{
  Circuit c;
  add<InputCtxtNode>(c, {}, 2);        // 1
  add<InputCtxtNode>(c, {}, 2);        // 2
  add<BootstrapRealNode>(c, {1, 2}, 5); // 3
  add<SelectorNode>(c, {3}, 5, 0);      // 4
  add<SelectorNode>(c, {3}, 5, 1);      // 5
  // The same pair as node 3 with its inputs swapped, so selector 7 matches 5 and selector 8
  // matches 4. The negations then merge crosswise: 11 into 10 and 12 into 9.
  add<BootstrapRealNode>(c, {2, 1}, 5); // 6
  add<SelectorNode>(c, {6}, 5, 0);      // 7
  add<SelectorNode>(c, {6}, 5, 1);      // 8
  for (uint64_t s : {4, 5, 7, 8})
    add<NegNode>(c, {s}, 5); // 9 .. 12
  for (uint64_t s : {9, 10, 11, 12})
    add<OutputNode>(c, {s}, 5); // 13 .. 16
  finish(c);
  CircuitOptimizerMergeNodes merge;
  merge.optimize(c);
  // The removed node's first output is the kept node's second, and the other way round.
  EXPECT_EQ(c.getNodeById(15)->getInputIds(), vector<uint64_t>{10});
  EXPECT_EQ(c.getNodeById(16)->getInputIds(), vector<uint64_t>{9});
  // Of 16 nodes, five go: bootstrap 6, selectors 7 and 8, and negations 11 and 12.
  EXPECT_EQ(c.getNumNodes(), 11);
  EXPECT_FALSE(c.hasNodeWithOutputId(6));
}

TEST(OptimizerEdgeTest, MoveSetCIAroundBootstraps)
{
  // A bootstrap raises the input to 5 and a squaring product brings it to 4. The cases vary the
  // input's chain index, the bootstrapping chain index given to the pass and whether outputs may
  // go down.
  auto build = [](Circuit& c, int inputCi) {
    add<InputCtxtNode>(c, {}, inputCi); // 1
    add<BootstrapNode>(c, {1}, 5);      // 2
    add<MulNode>(c, {2, 2}, 4);         // 3
    add<OutputNode>(c, {3}, 4);         // 4
    finish(c);
  };
  {
    // Outputs that may go down to chain index 0: a bootstrap whose consumers need no more than a bootstrap's own
    // input is dropped.
    Circuit c;
    build(c, 1);
    CircuitOptimizerMoveSetCI pass(1, true);
    pass.optimize(c);
    EXPECT_EQ(pass.getCounters().at("removed BOOTSTRAP"), 1);
    // With the output at 0 the product needs 1, which the input already has, so it reads node 1
    // directly.
    EXPECT_EQ(c.getNodeById(3)->getInputIds(), (vector<uint64_t>{1, 1}));
    EXPECT_EQ(c.getNodeById(3)->getChainIndex(), 0);
    EXPECT_EQ(c.getNodeById(4)->getChainIndex(), 0);
  }
  {
    // Outputs that keep their chain index keep the bootstrap that brings them there.
    Circuit c;
    build(c, 1);
    CircuitOptimizerMoveSetCI pass(1);
    pass.optimize(c);
    EXPECT_EQ(pass.getCounters().count("removed BOOTSTRAP"), 0u);
    // Keeping the output at 4 means the product needs 5, more than the input's 1 can offer.
    EXPECT_EQ(c.getNodeById(3)->getInputIds(), (vector<uint64_t>{2, 2}));
    EXPECT_EQ(c.getNodeById(4)->getChainIndex(), 4);
  }
  {
    // Kept: its input is lowered to the bootstrapping chain index and its output to what the product needs.
    Circuit c;
    build(c, 1);
    CircuitOptimizerMoveSetCI pass(0, true);
    pass.optimize(c);
    EXPECT_EQ(pass.getCounters().count("removed BOOTSTRAP"), 0u);
    shared_ptr<Node> in = c.getNodeById(2)->getInputs().at(0);
    EXPECT_EQ(string(in->getGateListName()), "SET_CI");
    EXPECT_EQ(dynamic_cast<SetCINode&>(*in).getParameter(), 0);
    for (const auto& s : c.getNodeById(3)->getInputs()) {
      EXPECT_EQ(string(s->getGateListName()), "SET_CI");
      // The product needs 1 to end at 0. That is above the bootstrapping chain index 0, so the
      // bootstrap stays and its output is lowered from 5 to 1.
      EXPECT_EQ(s->getChainIndex(), 1);
    }
  }
  {
    Circuit c;
    build(c, 0);
    CircuitOptimizerMoveSetCI pass(1);
    // The bootstrap would need its input at 1 while the input is at 0; lowering cannot supply
    // that, so the pass refuses.
    EXPECT_EQ(errorOrEmpty([&] { pass.optimize(c); }), "Unexpected rise in chain index due to optimization");
  }
  {
    Circuit c;
    add<InputCtxtNode>(c, {}, 3);
    add<InputCtxtNode>(c, {}, 3);
    add<BootstrapRealNode>(c, {1, 2}, 5);
    add<SelectorNode>(c, {3}, 5, 0);
    add<SelectorNode>(c, {3}, 5, 1);
    add<OutputNode>(c, {4}, 5);
    add<OutputNode>(c, {5}, 5);
    finish(c);
    CircuitOptimizerMoveSetCI pass(0, true);
    pass.optimize(c);
    EXPECT_EQ(pass.getCounters().at("removed BOOTSTRAPREAL"), 1);
    EXPECT_EQ(pass.getCounters().at("removed SELECTOR"), 2);
    // With the pair bootstrap and its selectors gone, each output must still lead to its own
    // input: selector 0 stood for node 1 and selector 1 for node 2. One node remains in between.
    EXPECT_EQ(c.getNodeById(6)->getInputs().at(0)->getInputIds(), vector<uint64_t>{1});
    EXPECT_EQ(c.getNodeById(7)->getInputs().at(0)->getInputIds(), vector<uint64_t>{2});
  }
}

TEST_F(OptimizerTest, AllPassesKeepResults)
{
  xChainIndex = 6;
  vector<double> yv = {0.5, 1, -1, 2, 0.25, 3, 1, -2};
  Computation f = [&](const HeContext& he, const CTile& x) {
    CTile y = encrypt(he, yv);
    PTile p(he);
    Encoder(he).encode(p, vector<double>{1, 2, 3, 4, 5, 6, 7, 8});
    CTile a = x, b = x;
    // The same product as a, but a passes through two more multiplications before the final sum
    // and b only through rotations. The copy for a therefore needs x two levels higher, which
    // keeps the two from merging.
    a.multiply(y);
    b.multiply(y);
    a.multiplyPlain(p);
    CTile s = a;
    // A product of a node with itself, the third MUL recorded and the one that becomes the SQ.
    s.multiply(a);
    s.addScalar(0);
    vector<CTile> rots;
    for (int k : {1, 2, 3, 5}) {
      CTile r = b;
      r.rotate(k);
      rots.push_back(r);
    }
    CTile low = x;
    low.setChainIndex(2);
    low.negate();
    CTile r = sumOf(sumOf(rots[0], rots[1]), sumOf(rots[2], rots[3]));
    r.add(s);
    r.add(low);
    return r;
  };
  Circuit circuit = record(f);
  EXPECT_EQ(nodesOf(circuit, "MUL").size(), 3u);
  CircuitOptimizer::runAllPasses(circuit, *he, false);
  // x*y twice stays twice: the two products now read x lowered to different chain indexes.
  EXPECT_EQ(nodesOf(circuit, "MUL").size(), 2u);
  EXPECT_EQ(nodesOf(circuit, "SQ").size(), 1u);
  EXPECT_EQ(nodesOf(circuit, "ADD_SCALAR_INT").size(), 0u);
  expectNear(replay(circuit), direct(f));
}
