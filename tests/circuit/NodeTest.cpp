/*
 * Runs single nodes and small hand-wired graphs without a circuit, checking the life of a node
 * from waiting for inputs to holding an output and giving it up. Tests wire the nodes, prepare
 * them for a run, mark the inputs ready and then execute. An input's tile is handed over or
 * released once its last consumer has used it, unless the input is persistent. The remaining tests
 * cover edge changes, printed forms, saving and who keeps whom alive.
 */
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "circuit/CircuitTestUtils.h"
#include "circuit/OperationNodes.h"
#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;
using namespace ulvarix::circuit::test;

namespace {

class NodeTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(4, 6));

  // Compares as many values as are expected, with a tolerance because the decoded results are
  // approximate. A result with too few values throws through at().
  void expectValues(const shared_ptr<Node>& n, const vector<double>& expected)
  {
    vector<double> got = valuesOf(*he, n);
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(got.at(i), expected[i], 1e-6) << i;
  }

  string gateLine(const Node& n)
  {
    ostringstream out;
    n.writeGateListString(out);
    return out.str();
  }
};

} // namespace

// Both operands are the same node, which counts as two consumers and two inputs. A single setReady
// satisfies both.
TEST_F(NodeTest, ProductWithItselfCopiesFirstOperandAndRetiresInput)
{
  auto a = input(*he, 1, {1, 2, 3, 4});
  auto mul = make_shared<MulNode>(2);
  wire(mul, {a, a});
  EXPECT_EQ(a->getConsumers().size(), 2u);
  prepare({a, mul});
  EXPECT_EQ(a->getNumRemainingConsumers(), 2);
  a->setReady();
  EXPECT_EQ(mul->getNumPendingInputs(), 0);
  EXPECT_EQ(mul->getState(), NODE_RIPENED);
  shared_ptr<Tile> before = a->getOutput();
  mul->execute();
  EXPECT_EQ(mul->getState(), NODE_READY);
  // The product must not overwrite its first operand, since the same tile is still needed as the
  // second, so it works on a copy.
  EXPECT_NE(mul->getOutput(), before);
  expectValues(mul, {1, 4, 9, 16});
  // Both uses are counted off, 2 to 0, and the input then gives up its tile.
  EXPECT_EQ(a->getState(), NODE_RETIRED);
  EXPECT_EQ(a->getNumRemainingConsumers(), 0);
  EXPECT_EQ(errorOrEmpty([&] { a->getOutput(); }), "Node::getOutput - node has more than a single output.");
}

TEST_F(NodeTest, SoleInPlaceConsumerTakesTheTileAndOrderMatters)
{
  auto a = input(*he, 1, {5, 6, 7, 8});
  auto b = input(*he, 2, {1, 1, 1, 1});
  auto sub = make_shared<SubNode>(3);
  wire(sub, {a, b});
  prepare({a, b, sub});
  a->initOutput(make_shared<CTile>(dynamic_cast<const CTile&>(*input(*he, 8, {5, 6, 7, 8})->getOutput())));
  // Kept to show that no copy is made: as a has no other consumer, the difference is computed in
  // this very tile.
  shared_ptr<Tile> tileOfA = a->getOutput();
  a->setReady();
  b->setReady();
  sub->execute();
  EXPECT_EQ(sub->getOutput(), tileOfA);
  // First operand minus second, 5 - 1 = 4 in the first slot; swapped operands would give -4.
  expectValues(sub, {4, 5, 6, 7});
  EXPECT_EQ(b->getState(), NODE_RETIRED);
}

TEST_F(NodeTest, PersistentOutputSurvivesRuns)
{
  auto a = input(*he, 1, {1, 2, 3, 4});
  auto neg = make_shared<NegNode>(2);
  wire(neg, {a});
  a->setPersistentOutput(true);
  prepare({a, neg});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // The second run gets no setReady: clearing after a run leaves the persistent input ready, and
    // its consumer starts again with no pending inputs.
    if (run == 0)
      a->setReady();
    EXPECT_EQ(neg->getNumPendingInputs(), 0);
    neg->execute();
    expectValues(neg, {-1, -2, -3, -4});
    EXPECT_EQ(a->getState(), NODE_READY);
    a->clearAfterCircuitRun();
    neg->clearAfterCircuitRun();
    EXPECT_EQ(a->getState(), NODE_READY);
  }
  EXPECT_NO_THROW(a->getOutput());
}

TEST_F(NodeTest, OutputCountsAndReadiness)
{
  auto a = make_shared<InputCtxtNode>(1);
  auto neg = make_shared<NegNode>(2);
  wire(neg, {a});
  prepare({a, neg});
  // The input was never marked ready, so executing fails instead of using a missing tile.
  EXPECT_EQ(errorOrEmpty([&] { neg->execute(); }), "Node::bringExclusiveInputCopy - input node is not ready.");
  EXPECT_EQ(errorOrEmpty([&] { a->getOutputs(); }), "Node::getOutputs - node has 1 output.");
  // Once a node has edges, an id added alone would leave ids and edges out of step, so it is
  // refused.
  EXPECT_EQ(errorOrEmpty([&] { neg->addInputId(4); }), "Node::validateNoEdgesInformation failed");
}

TEST_F(NodeTest, ReplaceAndRemoveEdges)
{
  auto a = make_shared<InputCtxtNode>(1);
  auto b = make_shared<InputCtxtNode>(2);
  auto mul = make_shared<MulNode>(3);
  wire(mul, {a, a});
  // Removing a consumer id that is not listed changes nothing.
  a->removeConsumer(77);
  EXPECT_EQ(a->getConsumers().size(), 2u);
  // One call replaces one occurrence, here the second: inputs {1, 1} become {1, 2}, and each input
  // is left with one consumer.
  Node::replaceInputs(mul, a, b);
  EXPECT_EQ(mul->getInputIds(), vector<uint64_t>({1, 2}));
  EXPECT_EQ(mul->getInputs().at(1), b);
  EXPECT_EQ(a->getConsumers().size(), 1u);
  EXPECT_EQ(b->getConsumers().size(), 1u);
  auto c = make_shared<InputCtxtNode>(5);
  EXPECT_EQ(errorOrEmpty([&] { Node::replaceInputs(mul, c, b); }),
            "Node::replaceInputs - given oldInputId is not an input of this node.");
  // This node knows an input id but has no matching edge, which validation reports.
  auto lone = make_shared<NegNode>(6);
  lone->addInputId(1);
  EXPECT_EQ(errorOrEmpty([&] { lone->validateEdgesInformation(); }),
            "This node has no edges information. Edges information is expected at this step.");
}

// A line holds the operation name, the node id, the input ids and, for some kinds, a parameter
// such as the rotation amount or the device. The complex scalar is not written.
TEST_F(NodeTest, GateListLinesAndPrinting)
{
  auto rot = make_shared<RotateNode>(12, 4);
  rot->addInputId(7);
  EXPECT_EQ(gateLine(*rot), "ROTATE (12) 7 4");
  auto dev = make_shared<ToDeviceNode>(20, DeviceId(DEVICE_GPU, 0));
  dev->addInputId(3);
  EXPECT_EQ(gateLine(*dev), "TO_DEVICE (20) 3 GPU0");
  auto cplx = make_shared<AddScalarComplexNode>(21, complex<double>(1, 2));
  cplx->addInputId(3);
  EXPECT_EQ(gateLine(*cplx), "ADD_SCALAR_COMPLEX (21) 3");
  auto add = make_shared<AddNode>(17);
  add->addInputId(5);
  add->addInputId(9);
  EXPECT_EQ(gateLine(*add), "ADD (17) 5 9");
  EXPECT_TRUE(add->isCommutative());
  EXPECT_FALSE(SubNode(1).isCommutative());
  EXPECT_EQ(MulPlainNode(1).getNodeKind(), KIND_BINARY_PTXT);

  ostringstream none;
  add->debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  ostringstream detailed;
  add->debugPrint("", VERBOSITY_DETAILED, detailed);
  EXPECT_EQ(detailed.str(), "ADD (17) 5 9 ");
  // The profiling row needs an execution device; without one it throws, as the last check shows.
  add->setExecutionDevice(DeviceId(DEVICE_CPU, 0));
  string row = add->getProfilingCsvData();
  EXPECT_EQ(row, "17,ADD,0,0,0,0,0,CPU0,-");
  EXPECT_THROW(RotateNode(1).getProfilingCsvData(), bad_optional_access);
}

TEST_F(NodeTest, SaveAndLoadKeepsTheDescription)
{
  struct Case {
    optional<DeviceId> device;
    int64_t start;
    int era;
  };
  // The cases cover a missing device and negative numbers as well as ordinary ones, since all of
  // them must come back unchanged.
  const Case cases[] = {{nullopt, -1, 0}, {DeviceId(DEVICE_GPU, 2), 15, -3}};
  for (const Case& c : cases) {
    RotateNode rot(12, -5);
    rot.addInputId(7);
    rot.setExecutionDevice(c.device);
    rot.setExpectedWindow(c.start, c.start + 4);
    rot.setEra(c.era);
    rot.setChainIndex(3);
    ostringstream out;
    rot.save(out);
    istringstream in(out.str());
    auto loaded = dynamic_pointer_cast<RotateNode>(Saveable::loadWithoutContext(in));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getId(), 12u);
    // No execution index was set, so it equals the id.
    EXPECT_EQ(loaded->getExecutionIndex(), 12);
    EXPECT_EQ(loaded->getParameter(), -5);
    EXPECT_EQ(loaded->getInputIds(), vector<uint64_t>({7}));
    EXPECT_EQ(loaded->getExecutionDevice(), c.device);
    EXPECT_EQ(loaded->getExpectedStart(), c.start);
    EXPECT_EQ(loaded->getEra(), c.era);
    EXPECT_EQ(loaded->getChainIndex(), 3);
  }
}

TEST(NodeEdgesTest, AWiredGraphFreesItselfWhenDropped)
{
  // Inputs are held by their consumers, consumers only seen from their inputs: no cycle keeps nodes alive.
  weak_ptr<Node> in;
  weak_ptr<Node> sum;
  {
    auto a = make_shared<InputCtxtNode>(1);
    auto b = make_shared<AddNode>(2);
    wire(b, {a, a});
    ASSERT_EQ(a->getConsumers().size(), 2u);
    EXPECT_EQ(a->getConsumers()[0], b);
    in = a;
    sum = b;
    // The sum still holds its input, so a survives losing this pointer. Dropping b then frees
    // both.
    a.reset();
    EXPECT_FALSE(in.expired());
    b.reset();
  }
  EXPECT_TRUE(sum.expired());
  EXPECT_TRUE(in.expired());

  // A consumer that is gone is neither listed nor notified.
  auto a = make_shared<InputCtxtNode>(3);
  {
    // The only owner of this node goes out of scope with the block; being listed as a consumer
    // does not keep it alive.
    auto gone = make_shared<AddNode>(4);
    wire(gone, {a});
  }
  EXPECT_TRUE(a->getConsumers().empty());
  EXPECT_NO_THROW(a->updateConsumers());
}
