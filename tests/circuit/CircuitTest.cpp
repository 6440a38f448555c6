/*
 * Records small circuits node by node, finishes them, and checks what editing, copying, moving,
 * saving and loading then do to nodes, ids and edges. While recording, nodes refer to their inputs
 * by id alone; finishing unites the node maps, fills the group maps and links the nodes through
 * pointers. Most tests start from the same five-node circuit, whose ids run from 1 to 5, so the
 * expected ids and consumer counts can be read off its recording order. Failures are mostly
 * compared by message, and a refused operation is followed by checks that the circuit kept its
 * former state.
 */
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "circuit/Circuit.h"
#include "circuit/CircuitTestUtils.h"
#include "circuit/OperationNodes.h"
#include "circuit/SpecialNodes.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;
using namespace ulvarix::circuit::test;

namespace {

// Ends recording. The maps are united first, because until this has run the circuit counts no
// nodes and refuses to be saved. Edges are built last, and skipped when the circuit says it
// already has them.
void finish(Circuit& c)
{
  c.uniteNodeMaps();
  c.populateNodesToGroups();
  c.populateGroupsToNodes();
  if (!c.areEdgesBuilt())
    c.buildEdges();
}

// Creates a node under the next free id and adds it to the circuit; extra arguments follow the id
// into the constructor. In a new circuit ids start at 1, so callers can name inputs by literal id:
// the fifth call, record<RotateNode>(c, {4}, 1), builds RotateNode(5, 1) with input 4.
template <typename T, typename... Args>
shared_ptr<Node> record(Circuit& c, const vector<uint64_t>& ins, Args... args)
{
  auto n = make_shared<T>(c.takeNewNodeId(), args...);
  // Input ids go in before addNode: a finished circuit links the new node at once, and a node that
  // has edges refuses further input ids.
  for (uint64_t i : ins)
    n->addInputId(i);
  return c.addNode(n);
}

// Reduces nodes to their ids, keeping the order, so that an expected order can be written as a
// plain list.
vector<uint64_t> idsOf(const vector<shared_ptr<Node>>& nodes)
{
  vector<uint64_t> res;
  for (const auto& n : nodes)
    res.push_back(n->getId());
  return res;
}

// x=1, y=2, s=x+y (3), p=s*s (4), r=rot(p) (5)
void diamond(Circuit& c)
{
  record<InputCtxtNode>(c, {});
  record<InputCtxtNode>(c, {});
  record<AddNode>(c, {1, 2});
  // The sum is used for both operands, so node 3 later has two consumer entries although a single
  // node uses it.
  record<MulNode>(c, {3, 3});
  record<RotateNode>(c, {4}, 1);
}

} // namespace

// An empty circuit can be finished and saved. A recorded one cannot be saved before it is
// finished.
TEST(CircuitTest, RecordingThenFinishing)
{
  Circuit empty;
  finish(empty);
  EXPECT_TRUE(empty.getNodesInTopologicalOrder().empty());
  ostringstream saved;
  EXPECT_NO_THROW(empty.save(saved));

  Circuit c;
  diamond(c);
  // Before finishing, nodes can be found by id but are not yet counted or listed.
  EXPECT_EQ(c.getNumNodes(), 0);
  EXPECT_TRUE(c.getNodes().empty());
  EXPECT_EQ(c.getNodeById(4)->getGateListName(), string("MUL"));
  EXPECT_THROW(c.save(saved), runtime_error);
  finish(c);
  EXPECT_EQ(c.getNumNodes(), 5);
  // Node 4 multiplies node 3 by itself and is counted once per operand.
  EXPECT_EQ(c.getNodeById(3)->getConsumers().size(), 2u);
  EXPECT_EQ(idsOf(c.getNodesInTopologicalOrder()), vector<uint64_t>({1, 2, 3, 4, 5}));
  EXPECT_EQ(errorOrEmpty([&] { c.getNodeById(99); }), "Could not find node with id 99");
}

// Ready nodes are ordered by execution index, but a dependency outweighs the index.
TEST(CircuitTest, OrderFollowsExecutionIndex)
{
  Circuit c;
  diamond(c);
  finish(c);
  // Indexes start out equal to the ids. With -1 node 2 moves ahead of node 1. Node 1 now has 7,
  // above the 3, 4 and 5 of the later nodes, yet it still precedes them because node 3 needs it as
  // input.
  c.getNodeById(2)->setExecutionIndex(-1);
  c.getNodeById(1)->setExecutionIndex(7);
  EXPECT_EQ(idsOf(c.getNodesInTopologicalOrder()), vector<uint64_t>({2, 1, 3, 4, 5}));

  Circuit cyc;
  auto a = make_shared<NegNode>(1);
  // Nodes 1 and 2 take each other as input. Recording and finishing accept this, since both ids
  // exist; the cycle is reported when an order is asked for, even though the circuit also has an
  // input node to start from.
  a->addInputId(2);
  auto b = make_shared<NegNode>(2);
  b->addInputId(1);
  cyc.addNode(a);
  cyc.addNode(b);
  record<InputCtxtNode>(cyc, {});
  finish(cyc);
  EXPECT_NE(errorOrEmpty([&] { cyc.getNodesInTopologicalOrder(); }).find("contains a circle"), string::npos);

  Circuit unknown;
  // Recording does not check input ids, so the unknown 42 shows up when the circuit is finished,
  // and the edges then count as not built.
  record<NegNode>(unknown, {42});
  EXPECT_EQ(errorOrEmpty([&] { finish(unknown); }), "Could not find node with id 42");
  EXPECT_FALSE(unknown.areEdgesBuilt());
}

// Edits a finished circuit, where each change has to keep ids, input pointers and consumer lists
// in step.
TEST(CircuitTest, EditingPrimitives)
{
  Circuit c;
  diamond(c);
  c.setUnlabeledInput(1, {{1, 0}}, 2);
  finish(c);
  EXPECT_EQ(errorOrEmpty([&] { c.removeNode(c.getNodeById(5)); }), "");
  EXPECT_EQ(errorOrEmpty([&] { c.removeNode(c.getNodeById(3)); }), "Can't remove a node with consumers");
  // Node 1 also has a consumer, node 3, but the check for unlabeled parameters answers first.
  EXPECT_EQ(errorOrEmpty([&] { c.removeNode(c.getNodeById(1)); }), "Removing an unlabeled parameter leaks information");
  // The edges exist by now, so the added node is linked to its input right away, without another
  // finish.
  shared_ptr<Node> rot = record<RotateNode>(c, {4}, 2);
  EXPECT_EQ(rot->getInputs().at(0), c.getNodeById(4));
  shared_ptr<Node> neg = record<NegNode>(c, {rot->getId()});
  // The chain 4 -> rot -> neg becomes 4 -> neg. Node 4 ends with one consumer, neg, since node 5
  // was removed above and rot is gone too.
  c.deleteUnaryNodeAndReconnectInputToOutputs(rot);
  EXPECT_EQ(neg->getInputIds(), vector<uint64_t>({4}));
  EXPECT_FALSE(c.hasNodeWithOutputId(rot->getId()));
  EXPECT_EQ(c.getNodeById(4)->getConsumers().size(), 1u);

  // Labeling a computed node adds an output node, and the label leads to that one rather than to
  // neg.
  c.setLabelCtxt("out", neg->getId());
  shared_ptr<Node> out = c.getNodeById(c.getNodeIdByLabel("out"));
  EXPECT_EQ(errorOrEmpty([&] { c.removeNode(out); }), "Cannot remove an output node");
}

// The bootstrap node joins two inputs, and a selector picks half 0 or half 1 of its result.
// Removing it must connect each selector's consumer to the input of the same half, whatever order
// the selectors were recorded in.
TEST(CircuitTest, BootstrapRealRemovalWhicheverSelectorComesFirst)
{
  for (bool swapped : {false, true}) {
    Circuit c;
    record<InputCtxtNode>(c, {});
    record<InputCtxtNode>(c, {});
    record<BootstrapRealNode>(c, {1, 2});
    record<SelectorNode>(c, {3}, swapped ? 1 : 0);
    record<SelectorNode>(c, {3}, swapped ? 0 : 1);
    record<NegNode>(c, {4});
    record<NegNode>(c, {5});
    finish(c);
    shared_ptr<Node> bs = c.getNodeById(3);
    c.deleteBootstrapRealNodeAndReconnectInputsToOutputs(bs);
    // Seven nodes lose the bootstrap node and both selectors, leaving four.
    EXPECT_EQ(c.getNumNodes(), 4);
    // Node 6 reads selector node 4. Unswapped, that selector has index 0 and leads to input 1;
    // swapped, it has index 1 and leads to input 2.
    EXPECT_EQ(c.getNodeById(6)->getInputIds(), vector<uint64_t>({swapped ? 2u : 1u}));
    EXPECT_EQ(c.getNodeById(7)->getInputIds(), vector<uint64_t>({swapped ? 1u : 2u}));
  }
  Circuit c;
  diamond(c);
  finish(c);
  shared_ptr<Node> n = c.getNodeById(3);
  EXPECT_EQ(errorOrEmpty([&] { c.deleteBootstrapRealNodeAndReconnectInputsToOutputs(n); }),
            "Expecting BootstrapReal Node");
}

// Copying works during recording and after finishing. The copy gets nodes of its own, and its
// edges lead to those, not back into the source.
TEST(CircuitTest, CopiesShareNoNodes)
{
  Circuit recording;
  diamond(recording);
  Circuit copyDuring(recording);
  EXPECT_NE(copyDuring.getNodeById(3), recording.getNodeById(3));
  finish(recording);
  Circuit copy(recording);
  EXPECT_TRUE(copy.areEdgesBuilt());
  EXPECT_NE(copy.getNodeById(3), recording.getNodeById(3));
  EXPECT_EQ(copy.getNodeById(3)->getInputs().at(0), copy.getNodeById(1));
  Circuit moved(std::move(copy));
  EXPECT_EQ(moved.getNumNodes(), 5);
  // The moved-from circuit is left with no nodes.
  EXPECT_EQ(copy.getNumNodes(), 0);
}

TEST(CircuitTest, RefusedAddNodeChangesNothingAndMovesCannotFail)
{
  Circuit c;
  diamond(c);
  finish(c);
  // Returns the error text if the list cannot be written, so a circuit damaged by a refused call
  // would also differ from the earlier text.
  auto gateList = [&] {
    ostringstream out;
    string error = errorOrEmpty([&] { c.writeGateList(out); });
    return error.empty() ? out.str() : error;
  };
  const string before = gateList();
  // An unknown input, or an id the circuit already holds, is refused before anything changes.
  auto unknown = make_shared<AddNode>(c.takeNewNodeId());
  // The valid input comes before the unknown one, so linking inputs while still looking them up
  // would leave node 1 with an extra consumer.
  unknown->addInputId(1);
  unknown->addInputId(999);
  EXPECT_EQ(errorOrEmpty([&] { c.addNode(unknown); }), "Could not find node with id 999");
  auto duplicate = make_shared<RotateNode>(3, 1);
  duplicate->addInputId(1);
  EXPECT_EQ(errorOrEmpty([&] { c.addNode(duplicate); }),
            "Circuit::addNode - the circuit already holds a node with id 3");
  EXPECT_EQ(c.getNumNodes(), 5);
  EXPECT_TRUE(unknown->getInputs().empty());
  EXPECT_EQ(c.getNodeById(1)->getConsumers().size(), 1u);
  EXPECT_EQ(gateList(), before);

  // A move hands the nodes over with their edges; it rebuilds nothing, so it cannot fail, not even on a
  // circuit whose edges could no longer be built from the ids.
  c.getNodeById(5)->setInputId(0, 999);
  Circuit moved(std::move(c));
  EXPECT_TRUE(moved.areEdgesBuilt());
  EXPECT_FALSE(c.areEdgesBuilt());
  EXPECT_EQ(moved.getNodeById(5)->getInputs().at(0), moved.getNodeById(4));
  // Changing an id leaves the edge alone, which is why the input above was still node 4. This
  // brings the id back in line with the edge.
  moved.getNodeById(5)->setInputId(0, 4);
  Circuit assigned;
  // The target already holds nodes with the same ids. Node 1 having one consumer afterwards shows
  // that nothing of them was mixed in.
  diamond(assigned);
  assigned = std::move(moved);
  EXPECT_EQ(idsOf(assigned.getNodesInTopologicalOrder()), (vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(assigned.getNodeById(1)->getConsumers().size(), 1u);
}

// Nodes take the groups open at the moment they are recorded, innermost first, and the latest era.
TEST(CircuitTest, GroupsAndEras)
{
  Circuit c;
  c.startGroup("b", false);
  // With true the group name gets a suffix beginning with " #"; with false it stays as given. Both
  // are closed by the plain name.
  c.startGroup("a", true);
  record<InputCtxtNode>(c, {});
  EXPECT_EQ(errorOrEmpty([&] { c.startGroup("a", true); }).substr(0, 41),
            "Trying to start group a but it already op");
  EXPECT_EQ(errorOrEmpty([&] { c.startGroup("b", true); }), "Trying to start group b but it is already open");
  c.endGroup("a");
  c.endGroup("b");
  EXPECT_EQ(errorOrEmpty([&] { c.endGroup("b"); }), "Ending group b but it is not open");
  // Era 0 exists from the start, so this adds era 1, and it applies to nodes recorded from here
  // on.
  c.addEra(EraInfo("second"));
  record<NegNode>(c, {1});
  auto grouped = make_shared<NegNode>(99);
  // A node that brings its own groups is refused.
  grouped->setGroups({"x"});
  EXPECT_THROW(c.addNode(grouped), runtime_error);
  finish(c);
  shared_ptr<Node> first = c.getNodeById(1);
  EXPECT_EQ(first->getGroups().at(1), "b");
  EXPECT_EQ(first->getGroups().at(0).substr(0, 3), "a #");
  EXPECT_EQ(first->getEra(), 0);
  EXPECT_EQ(c.getNodeById(2)->getEra(), 1);
  EXPECT_EQ(c.getNodeIdsByGroup().size(), 2u);

  // Closing "a" must not match the open group "ab", which merely begins with the same letter.
  c.startGroup("ab", false);
  EXPECT_EQ(errorOrEmpty([&] { c.endGroup("a"); }), "Ending group a but it is not open");
}

// A label, an unlabeled parameter and tensor metadata treat repeated registration differently: a
// second parameter for the same id is an error, while a second shape is ignored.
TEST(CircuitTest, LabelsAndUnlabeledInputs)
{
  Circuit c;
  diamond(c);
  c.setUnlabeledInput(1, {{1, 0}}, 2);
  c.setUnlabeledInput(2, {{2, 0}}, 2);
  EXPECT_EQ(errorOrEmpty([&] { c.setUnlabeledInput(1, {}, 0); }), "Inserting unlabeled ciphertext twice. Id = 1");
  // Parameters cannot be marked for reuse while the circuit is still being recorded; the same call
  // succeeds after finishing.
  EXPECT_EQ(errorOrEmpty([&] { c.reuseParams(true); }), "map::at:  key not found");
  // Labeling input 1 takes it off the unlabeled list, leaving node 2. No output node is added, as
  // the label leads to the input itself.
  c.setLabelCtxt("x", 1);
  EXPECT_EQ(c.getUnlabeledInputs().size(), 1u);
  // Each call adds an output node for node 5, ids 6 and 7, which makes seven nodes in all. The
  // label stays with the first, 6.
  c.setLabelCtxt("r", 5);
  c.setLabelCtxt("r", 5);
  finish(c);
  EXPECT_EQ(c.getNumNodes(), 7);
  EXPECT_EQ(c.getNodeIdByLabel("r"), 6u);
  EXPECT_EQ(c.getNodeIdByLabel("x"), 1u);
  EXPECT_THROW(c.getNodeIdByLabel("nope"), invalid_argument);
  // Tile indexes count from 0, but the numbers in labels from 1.
  EXPECT_EQ(Circuit::getTileTensorTileLabel("L", 0), "L-tensor-1");
  TTShape s1({2, 2});
  TTShape s2({4, 1});
  c.setTensorMetadata("t", s1);
  c.setTensorMetadata("t", s2);
  EXPECT_EQ(c.getTensorMetadataShape("t"), s1);
  EXPECT_EQ(errorOrEmpty([&] { c.getTensorMetadataShape("u"); }), "No tensor-shape registered wit label u");
  c.reuseParams(true);
  // Reuse marks the parameter that is still unlabeled, node 2, and passes over node 1.
  EXPECT_TRUE(c.getNodeById(2)->isPersistentOutput());
  EXPECT_FALSE(c.getNodeById(1)->isPersistentOutput());
}

// Everything recorded beside the nodes, such as groups, eras, labels, parameters and shapes, has
// to survive saving too.
TEST(CircuitTest, SaveLoadAndGateList)
{
  Circuit c;
  c.startGroup("g", false);
  diamond(c);
  c.endGroup("g");
  c.addEra(EraInfo("later"));
  c.setUnlabeledInput(2, {{2, 0}}, 2);
  c.setLabelCtxt("x", 1);
  c.setTensorMetadata("x", TTShape({2, 2}));
  finish(c);
  ostringstream out;
  c.save(out);
  istringstream in(out.str());
  auto loaded = dynamic_pointer_cast<Circuit>(Saveable::loadWithoutContext(in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getNumNodes(), 5);
  EXPECT_TRUE(loaded->areEdgesBuilt());
  // The id counter continues after the highest id, 5, so nodes added after loading do not collide.
  EXPECT_EQ(loaded->nextNodeId.load(), 6);
  EXPECT_EQ(loaded->getEras().size(), 2u);
  EXPECT_EQ(loaded->getEras()[1]->name, "later");
  EXPECT_EQ(loaded->getNodeIdByLabel("x"), 1u);
  EXPECT_EQ(loaded->getUnlabeledInputs().size(), 1u);
  EXPECT_EQ(loaded->getNodeById(3)->getGroups(), vector<string>({"g"}));
  EXPECT_EQ(dynamic_pointer_cast<RotateNode>(loaded->getNodeById(5))->getParameter(), 1);

  ostringstream a;
  ostringstream b;
  c.writeGateList(a);
  loaded->writeGateList(b);
  EXPECT_EQ(a.str(), b.str());
  // Parameters, labels and shapes come before the nodes, and groups after them. The parameter line
  // shows the chain index 2 and the value given to setUnlabeledInput above.
  EXPECT_EQ(a.str(), "PARAM 2 CI=2 ((2,0))\nLABEL 1 x\nMETA_SHAPE x [-1/2, -1/2]\nREAD (1)\nREAD (2)\nADD (3) 1 2\n"
                     "MUL (4) 3 3\nROTATE (5) 4 1\nGROUP \"g\" 1 2 3 4 5\n");
  ostringstream stats;
  loaded->printStats(stats);
  EXPECT_NE(stats.str().find("Number of nodes         : 5\n"), string::npos);
}

TEST(CircuitTest, ReplacedAndDestroyedCircuitsFreeTheirNodes)
{
  // Linked nodes keep each other alive unless the circuit unlinks the ones it drops.
  weak_ptr<Node> assignedOver;
  weak_ptr<Node> movedOver;
  weak_ptr<Node> destroyed;
  {
    Circuit a;
    diamond(a);
    finish(a);
    // Node 3 is watched because it has both inputs and consumers. A weak pointer does not keep it
    // alive, so expired() tells whether the circuit let go of it.
    assignedOver = a.getNodeById(3);
    Circuit b;
    diamond(b);
    finish(b);
    movedOver = b.getNodeById(3);
    Circuit source;
    record<InputCtxtNode>(source, {});
    finish(source);
    // The copy has to come before the move, which empties source.
    a = source;
    b = std::move(source);
    EXPECT_EQ(a.getNumNodes(), 1);
    EXPECT_EQ(b.getNumNodes(), 1);
    EXPECT_TRUE(assignedOver.expired());
    EXPECT_TRUE(movedOver.expired());
    destroyed = a.getNodeById(1);
  }
  EXPECT_TRUE(destroyed.expired());
}

TEST(CircuitTest, RefusedLoadLeavesTheCircuitAsItWas)
{
  Circuit saved;
  diamond(saved);
  finish(saved);
  ostringstream out;
  saved.save(out);
  const string bytes = out.str();

  Circuit target;
  record<InputCtxtNode>(target, {});
  finish(target);
  ostringstream before;
  target.save(before);
  // One cut falls in the middle, the other drops just the last byte, so even a nearly complete
  // load must not alter the target.
  for (size_t cut : {bytes.size() / 2, bytes.size() - 1}) {
    istringstream in(bytes.substr(0, cut));
    EXPECT_ANY_THROW(target.load(in)) << cut;
    ostringstream after;
    target.save(after);
    EXPECT_EQ(after.str(), before.str()) << cut;
    EXPECT_TRUE(target.areEdgesBuilt());
  }
  istringstream whole(bytes);
  target.load(whole);
  EXPECT_EQ(target.getNumNodes(), 5);
  EXPECT_EQ(target.getNodeById(3)->getInputs().at(0), target.getNodeById(1));
}

TEST(CircuitTest, OnlyInputNodesKeepTheirOutputsAcrossRuns)
{
  // A computed node is recomputed by every run: one marked persistent would stall later runs, or hand a
  // consumer the previous run's value. It is refused wherever the mark can be set, loading included.
  Circuit c;
  diamond(c);
  finish(c);
  const string computed = "Node 3 (ADD) is computed from other nodes and cannot keep its output across runs: only "
                          "input nodes may be persistent";
  EXPECT_EQ(errorOrEmpty([&] { c.getNodeById(3)->setPersistentOutput(true); }), computed);
  EXPECT_FALSE(c.getNodeById(3)->isPersistentOutput());
  // Clearing the mark is accepted on a computed node; setting it is what gets refused.
  c.getNodeById(3)->setPersistentOutput(false);
  c.getNodeById(1)->setPersistentOutput(true);
  EXPECT_TRUE(c.getNodeById(1)->isPersistentOutput());
  c.getNodeById(1)->setPersistentOutput(false);

  // A parameter recorded on a computed node cannot be reused either, and the refusal marks no other.
  Circuit params;
  diamond(params);
  params.setUnlabeledInput(2, {{2, 0}}, 2);
  params.setUnlabeledInput(3, {{3, 0}}, 2);
  finish(params);
  EXPECT_EQ(errorOrEmpty([&] { params.reuseParams(true); }), computed);
  EXPECT_FALSE(params.getNodeById(2)->isPersistentOutput());

  // A saved circuit whose node carries the mark: accepted on an input, refused on a computed node, and the
  // circuit loaded into is left as it was.
  ostringstream out;
  c.save(out);
  const string bytes = out.str();
  // Returns the saved circuit with the persistent mark set on one node. The node's own saved bytes
  // are searched for within the circuit's to find where its record begins.
  auto marked = [&](uint64_t id) {
    ostringstream body;
    c.getNodeById(id)->saveImpl(body);
    // The record starts with the id and the execution index (8 bytes each), then the mark; the forged circuit
    // is sealed again, as a forger would.
    const size_t at = bytes.find(body.str());
    EXPECT_NE(at, string::npos);
    string res = bytes;
    res[at + 16] = 1;
    return hetest::resealed(res);
  };
  Circuit target;
  record<InputCtxtNode>(target, {});
  finish(target);
  ostringstream before;
  target.save(before);
  for (uint64_t id : {3, 4, 5}) {
    istringstream in(marked(id));
    const string error = errorOrEmpty([&] { target.load(in); });
    // Searching backwards from position 0 can match at the very start alone, so this checks that
    // the message begins with the node's id.
    EXPECT_EQ(error.rfind("Node " + to_string(id) + " (", 0), 0u) << error;
    EXPECT_NE(error.find("is computed from other nodes and cannot keep its output across runs"), string::npos);
    ostringstream after;
    target.save(after);
    EXPECT_EQ(after.str(), before.str()) << id;
  }
  istringstream input(marked(2));
  target.load(input);
  EXPECT_TRUE(target.getNodeById(2)->isPersistentOutput());
  EXPECT_FALSE(target.getNodeById(1)->isPersistentOutput());
}
