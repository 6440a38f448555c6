/*
 * Checks a directed graph that stores, for each node, an ordered list of inbound nodes and caches
 * its topological order. Small graphs are built from edge lists, then edited, searched, saved and
 * loaded. The cached order is part of the saved bytes, so several tests look into the stream to
 * see whether the cache was kept or dropped. Node ids run from 0 without gaps, and the order of
 * inbound nodes matters throughout.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Graph.h"

using namespace ulvarix;

namespace {

using Ids = std::vector<int>;

// Returns an empty string if f doesn't throw. Exceptions of other types pass through and fail the
// test.
std::string runtimeErrorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Edges are added in the order given, which also fixes the order of each inbound list.
Graph makeGraph(const std::vector<std::pair<int, int>>& edges)
{
  Graph g;
  for (const auto& e : edges)
    g.addEdge(e.first, e.second);
  return g;
}

} // namespace

TEST(GraphTest, addEdgeGrowsAndIgnoresDuplicates)
{
  Graph g;
  g.addEdge(0, 5);
  // Naming node 5 creates all nodes from 0 to 5, so there are six and the next new id is 6.
  EXPECT_EQ(g.getNumNodes(), 6);
  EXPECT_EQ(g.getNumEdges(), 1);
  EXPECT_TRUE(g.doesEdgeExists(0, 5));
  EXPECT_FALSE(g.doesEdgeExists(5, 0));
  // Asking about a node that doesn't exist gives false here, not an error.
  EXPECT_FALSE(g.doesEdgeExists(0, 9));
  EXPECT_EQ(g.addNode(), 6);

  Graph h = makeGraph({{0, 1}});
  Ids order = h.getTopologicalOrder();
  h.addEdge(0, 1);
  EXPECT_EQ(h.getInboundNodes(1), Ids{0});
  // The cache survived: it is saved with the graph.
  std::stringstream ss;
  h.save(ss);
  // Skips the node count (8 bytes), the empty list of node 0 (4) and the list of node 1 with one
  // id (4 + 4). The saved order starts there.
  ss.seekg(8 + 4 + 8);
  EXPECT_EQ(BinIoUtils::readInt32Vector(ss, 10), order);
}

TEST(GraphTest, topologicalOrderTakesSmallestReadyId)
{
  EXPECT_EQ(makeGraph({{2, 0}, {1, 0}}).getTopologicalOrder(), (Ids{1, 2, 0}));
  // Nodes 0 and 3 are ready first and 0 is taken. That frees 2, which is smaller than 3 and goes
  // next; 1 has to wait for both 2 and 3.
  EXPECT_EQ(makeGraph({{3, 1}, {0, 2}, {2, 1}}).getTopologicalOrder(), (Ids{0, 2, 3, 1}));
  EXPECT_EQ(Graph().getTopologicalOrder(), Ids{});
}

TEST(GraphTest, failedSortLeavesNoStaleOrder)
{
  // Nodes 1 and 2 form a cycle, so only node 0 can be placed.
  Graph g = makeGraph({{0, 1}, {1, 2}, {2, 1}});
  std::string err;
  try {
    g.getTopologicalOrder();
  } catch (const assert_error& e) {
    err = e.what();
  }
  EXPECT_NE(err.find(": getTopologicalOrder: Assertion failed: topologicalOrder.size() == graph.size()"),
            std::string::npos)
      << err;
  // A second call fails again instead of returning a partial order.
  EXPECT_THROW(g.getTopologicalOrder(), assert_error);
  std::stringstream ss;
  g.save(ss);
  // The saved order comes last, so with no order cached the final four bytes are its count of
  // zero.
  ss.seekg(-4, std::ios::end);
  EXPECT_EQ(BinIoUtils::readInt32(ss), 0);
  g.removeEdge(2, 1);
  EXPECT_EQ(g.getTopologicalOrder(), (Ids{0, 1, 2}));
}

TEST(GraphTest, editing)
{
  Graph g = makeGraph({{0, 1}, {1, 2}, {3, 2}});
  EXPECT_EQ(g.getTopologicalOrder(), (Ids{0, 1, 3, 2}));
  g.bypassNode(1);
  // Node 0 takes the place node 1 had in the list, ahead of 3, and is not appended.
  EXPECT_EQ(g.getInboundNodes(2), (Ids{0, 3}));
  EXPECT_TRUE(g.getInboundNodes(1).empty());
  EXPECT_TRUE(g.getOutboundNodes(1).empty());
  EXPECT_EQ(g.getTopologicalOrder(), (Ids{0, 1, 3, 2}));

  Graph r = makeGraph({{0, 1}, {2, 3}});
  r.removeNode(1);
  EXPECT_EQ(r.getNumNodes(), 3);
  EXPECT_EQ(r.getNumEdges(), 1);
  // Ids above the removed node move down by one, so the edge from 2 to 3 is now from 1 to 2.
  EXPECT_TRUE(r.doesEdgeExists(1, 2));

  Graph a = makeGraph({{0, 1}, {4, 1}, {0, 2}});
  a.addEdge(3, 3);
  a.removeEdge(3, 3);
  // Node 3 takes over the outgoing edges of 0. In the list of node 1 it is appended after 4 and
  // doesn't keep the old place of 0.
  a.placeAfter(3, 0);
  EXPECT_EQ(a.getInboundNodes(1), (Ids{4, 3}));
  EXPECT_EQ(a.getInboundNodes(2), (Ids{3}));
  EXPECT_EQ(a.getInboundNodes(3), (Ids{0}));
  EXPECT_EQ(a.getInboundNodeIndex(1, 3), 1);

  Graph b = makeGraph({{0, 2}, {1, 2}});
  b.addNode();
  b.placeBefore(3, 2);
  EXPECT_EQ(b.getInboundNodes(3), (Ids{0, 1}));
  EXPECT_EQ(b.getInboundNodes(2), (Ids{3}));
  // Node 3 already has edges here, and placeBefore takes only an unconnected node.
  EXPECT_EQ(runtimeErrorOf([&] { b.placeBefore(3, 0); }), "Node 3 must not be connected");

  // Moving 3 from before 2 to after 2.
  b.addNode();
  b.addEdge(2, 4);
  b.repositionAfter(3, 2);
  EXPECT_EQ(b.getInboundNodes(2), (Ids{0, 1}));
  EXPECT_EQ(b.getInboundNodes(3), (Ids{2}));
  EXPECT_EQ(b.getInboundNodes(4), (Ids{3}));
  // Node 3 already stands right before 4, so the edges stay as they are.
  b.repositionBefore(3, 4);
  EXPECT_EQ(b.getInboundNodes(3), (Ids{2}));
}

TEST(GraphTest, reachability)
{
  Graph g = makeGraph({{0, 1}, {1, 2}, {3, 2}});
  // The start node belongs to the result. The two flags select forward and backward search.
  EXPECT_EQ(g.getReachableNodes(1, true, false), (std::set<int>{1, 2}));
  EXPECT_EQ(g.getReachableNodes(2, false, true), (std::set<int>{0, 1, 2, 3}));
  EXPECT_FALSE(g.doAllNodesReachableFrom(0));
  EXPECT_TRUE(g.doAllNodesReach(2));
  // Direction is ignored here: 0 and 3 can't reach each other but are joined through 2.
  EXPECT_TRUE(g.isSingleComponent());
  g.addNode();
  EXPECT_FALSE(g.isSingleComponent());
  EXPECT_EQ(runtimeErrorOf([&] { g.getReachableNodes(0, false, false); }),
            "Calculating reachable nodes in graph must go at least in one direction: forward or backward");
}

TEST(GraphTest, missingNodes)
{
  Graph g = makeGraph({{0, 1}});
  // In an empty graph there is no node 0 to start from, so the call throws instead of giving an
  // answer.
  EXPECT_EQ(runtimeErrorOf([] { Graph().isSingleComponent(); }), "Node 0 does not exist in graph");
  EXPECT_EQ(runtimeErrorOf([&] { g.removeNode(2); }), "Node 2 does not exist in graph");
  EXPECT_EQ(runtimeErrorOf([&] { g.removeEdge(5, 7); }), "Node 5 does not exist in graph");
  EXPECT_EQ(runtimeErrorOf([&] { g.getOutboundNodes(-1); }), "Node -1 does not exist in graph");
  EXPECT_EQ(runtimeErrorOf([&] { g.getInboundNodeIndex(0, 1); }), "Node 1 is not an inbound node of node 0");
  EXPECT_EQ(g.getNumEdges(), 1);
}

TEST(GraphTest, saveLoadAndPrint)
{
  Graph g = makeGraph({{2, 0}, {1, 0}, {1, 3}});
  // Fills the cache, so that the saved order adds 4 + 16 bytes to the size expected below.
  g.getTopologicalOrder();
  std::stringstream ss;
  std::streamoff written = g.save(ss);
  EXPECT_EQ(written, 8 + (4 + 8) + 4 + 4 + (4 + 4) + (4 + 16));
  Graph back;
  EXPECT_EQ(back.load(ss), written);
  EXPECT_EQ(back.toString(), g.toString());
  EXPECT_EQ(back.getTopologicalOrder(), (Ids{1, 2, 0, 3}));

  std::ostringstream os;
  g.debugPrint("net", VERBOSITY_REGULAR, os);
  EXPECT_EQ(os.str(), "Graph net:\nGraph of 4 nodes and 3 edges\nNode 0 inbound nodes: 2 1 \n"
                      "Node 1 inbound nodes: \nNode 2 inbound nodes: \nNode 3 inbound nodes: 1 \n");
  os.str("");
  g.debugPrint("net", VERBOSITY_NONE, os);
  EXPECT_EQ(os.str(), "");
}

TEST(GraphTest, loadRefusesBadIdsAndDropsAnInvalidOrder)
{
  // Writes the layout of save by hand: node count, one inbound list per node, then the order. This
  // allows content that save would not produce.
  auto stream = [](uint64_t n, const std::vector<Ids>& lists, const Ids& order) {
    auto ss = std::make_shared<std::stringstream>();
    BinIoUtils::writeSizeT(*ss, n);
    for (const Ids& l : lists)
      BinIoUtils::writeInt32Vector(*ss, l);
    BinIoUtils::writeInt32Vector(*ss, order);
    return ss;
  };
  Graph g = makeGraph({{0, 1}});
  EXPECT_EQ(runtimeErrorOf([&] { g.load(*stream(2, {{}, {2}}, {})); }),
            "Corrupt graph in stream: node id 2 out of range [0, 2)");
  EXPECT_THROW(g.load(*stream(2, {{}, {-1}}, {})), std::runtime_error);
  EXPECT_THROW(g.load(*stream(2, {{}, {0}}, {0, 5})), std::runtime_error);
  // A node count beyond what the stream holds fails on reading, without a huge allocation.
  EXPECT_THROW(g.load(*stream(1ULL << 60, {{}}, {})), std::runtime_error);
  // None of the failed loads above changed the graph.
  EXPECT_EQ(g.getInboundNodes(1), Ids{0});

  // A stored order that contradicts the edges is dropped and recomputed.
  g.load(*stream(2, {{1}, {}}, {0, 1}));
  EXPECT_EQ(g.getTopologicalOrder(), (Ids{1, 0}));
  // This order agrees with the edges but leaves out node 1, so it is dropped as well.
  g.load(*stream(2, {{}, {0}}, {0}));
  EXPECT_EQ(g.getTopologicalOrder(), (Ids{0, 1}));
}
