/*
 * Keeps a directed graph as one inbound list per node, so an edge a -> b is the entry a in
 * graph[b] and an outbound query has to search the lists. Edits change these lists in place and
 * clear topologicalOrder, whose empty state stands for "not computed"; getTopologicalOrder fills
 * it again on request. Moving a node combines bypassNode, which splices it out, with placeBefore
 * or placeAfter, which link it at the new spot. Reachability is a breadth-first walk over the same
 * lists, and save and load carry the lists together with the cached order.
 */
#include "hebase/utils/Graph.h"

#include <algorithm>
#include <deque>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace ulvarix {

namespace {

// Limit on the length of each stored list.
constexpr int32_t MAX_LIST_SIZE = 100000;

} // namespace

void Graph::checkNode(int n) const
{
  if (!hasNode(n))
    throw std::runtime_error("Node " + std::to_string(n) + " does not exist in graph");
}

void Graph::removeFirst(std::vector<int>& list, int id)
{
  auto it = std::find(list.begin(), list.end(), id);
  if (it != list.end())
    list.erase(it);
}

std::vector<std::vector<int>> Graph::getAllOutboundNodes() const
{
  // Scanning b in increasing order puts repeats of b next to each other in res[a], so comparing
  // with back() is enough to drop them: graph[3] = {5, 5} gives res[5] = {3}.
  std::vector<std::vector<int>> res(graph.size());
  for (int b = 0; b < getNumNodes(); ++b)
    for (int a : graph[b])
      if (res[a].empty() || res[a].back() != b)
        res[a].push_back(b);
  return res;
}

int Graph::addNode()
{
  graph.emplace_back();
  dropCache();
  return static_cast<int>(graph.size()) - 1;
}

void Graph::addEdge(int a, int b)
{
  // Must come first: for the edge -1 -> 2, hasNode(-1) is just false, so the graph would be
  // resized and -1 stored as an id.
  if (a < 0 || b < 0)
    throw std::invalid_argument("Graph node ids must be non-negative, got edge " + std::to_string(a) + " -> " +
                                std::to_string(b));
  bool bothExist = hasNode(a) && hasNode(b);
  // A node created here has no edges yet, so the duplicate search is needed only when both exist.
  // Edge 1 -> 4 in a graph of two nodes grows it to five, leaving 2 and 3 unconnected.
  if (!bothExist)
    graph.resize(std::max(a, b) + 1);
  else if (std::find(graph[b].begin(), graph[b].end(), a) != graph[b].end())
    return;
  graph[b].push_back(a);
  dropCache();
}

bool Graph::doesEdgeExists(int a, int b) const
{
  if (!hasNode(a) || !hasNode(b))
    return false;
  return std::find(graph[b].begin(), graph[b].end(), a) != graph[b].end();
}

void Graph::removeEdge(int a, int b)
{
  checkNode(a);
  checkNode(b);
  removeFirst(graph[b], a);
  dropCache();
}

void Graph::removeNode(int n)
{
  checkNode(n);
  graph.erase(graph.begin() + n);
  // Ids are indexes into graph, so the lists must be renumbered: removing node 2 turns {1, 2, 3}
  // into {1, 3} and then {1, 2}. Shifting before removing would make the old id 3 look like the
  // removed node.
  for (std::vector<int>& list : graph) {
    removeFirst(list, n);
    for (int& id : list)
      if (id > n)
        --id;
  }
  dropCache();
}

void Graph::bypassNode(int n)
{
  checkNode(n);
  std::vector<int> inbound;
  inbound.swap(graph[n]);
  // Taken after n lost its inbound nodes, so a self-loop does not make n its own output.
  for (int out : getOutboundNodes(n)) {
    std::vector<int>& inboundsOfOutput = graph[out];
    auto it = std::find(inboundsOfOutput.begin(), inboundsOfOutput.end(), n);
    always_assert(it != inboundsOfOutput.end());
    // The iterator returned by erase marks n's old slot, which keeps the input order: {4, n, 5}
    // with n's inbound nodes {1, 2} becomes {4, 1, 2, 5}.
    it = inboundsOfOutput.erase(it);
    inboundsOfOutput.insert(it, inbound.begin(), inbound.end());
  }
  dropCache();
}

void Graph::placeBefore(int a, int b)
{
  dropCache();
  checkNode(b);
  if (!getInboundNodes(a).empty() || !getOutboundNodes(a).empty() || a == b)
    throw std::runtime_error("Node " + std::to_string(a) + " must not be connected");
  // a takes over b's inputs in their order before b's list is replaced. With the two assignments
  // swapped, a would become its own input.
  graph[a] = graph[b];
  graph[b] = {a};
}

void Graph::placeAfter(int a, int b)
{
  dropCache();
  checkNode(b);
  if (!getInboundNodes(a).empty() || !getOutboundNodes(a).empty() || a == b)
    throw std::runtime_error("Node " + std::to_string(a) + " must not be connected");
  // The loop runs over a separate vector, so the lists can change meanwhile. The edge b -> a is
  // added after it; earlier, a would count as an output of b and be rewired to feed itself.
  for (int y : getOutboundNodes(b)) {
    graph[y].push_back(a);
    removeFirst(graph[y], b);
  }
  graph[a].push_back(b);
}

void Graph::repositionBefore(int a, int b)
{
  if (doesEdgeExists(a, b))
    return;
  // Has to run before placeBefore, which refuses a node that still has edges.
  bypassNode(a);
  placeBefore(a, b);
}

void Graph::repositionAfter(int a, int b)
{
  if (doesEdgeExists(b, a))
    return;
  bypassNode(a);
  placeAfter(a, b);
}

int Graph::getNumEdges() const
{
  size_t res = 0;
  for (const std::vector<int>& list : graph)
    res += list.size();
  return static_cast<int>(res);
}

std::vector<int> Graph::getInboundNodes(int n) const
{
  checkNode(n);
  return graph[n];
}

// Searches all the lists on each call; the sort and the forward walk use getAllOutboundNodes
// instead, which gathers the outputs of all nodes in one pass.
std::vector<int> Graph::getOutboundNodes(int n) const
{
  checkNode(n);
  std::vector<int> res;
  for (int i = 0; i < getNumNodes(); ++i)
    if (std::find(graph[i].begin(), graph[i].end(), n) != graph[i].end())
      res.push_back(i);
  return res;
}

int Graph::getInboundNodeIndex(int n, int in) const
{
  checkNode(n);
  checkNode(in);
  auto it = std::find(graph[n].begin(), graph[n].end(), in);
  if (it == graph[n].end())
    throw std::runtime_error("Node " + std::to_string(in) + " is not an inbound node of node " + std::to_string(n));
  return static_cast<int>(it - graph[n].begin());
}

std::vector<int> Graph::getTopologicalOrder() const
{
  // An empty cache means "not computed", except for an empty graph, whose order really is empty.
  if (!topologicalOrder.empty() || graph.empty())
    return topologicalOrder;
  std::vector<int> inDegree(graph.size());
  // The ordered set makes the result deterministic. With three nodes and the single edge 2 -> 0,
  // nodes 1 and 2 start out ready and the order is 1, 2, 0.
  std::set<int> ready;
  for (int i = 0; i < getNumNodes(); ++i) {
    inDegree[i] = static_cast<int>(graph[i].size());
    if (inDegree[i] == 0)
      ready.insert(i);
  }
  // Built aside: a failed sort must not leave a partial order in the cache.
  std::vector<int> order;
  order.reserve(graph.size());
  std::vector<std::vector<int>> outbound = getAllOutboundNodes();
  while (!ready.empty()) {
    int v = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(v);
    for (int o : outbound[v])
      if (--inDegree[o] == 0)
        ready.insert(o);
  }
  // Reported under the name of the cache the order is meant for.
  if (order.size() != graph.size())
    always_assert_fail("topologicalOrder.size() == graph.size()", __FILE__, __LINE__, __func__);
  topologicalOrder = std::move(order);
  return topologicalOrder;
}

std::set<int> Graph::getReachableNodes(int start, bool forward, bool backward) const
{
  if (!forward && !backward)
    throw std::runtime_error(
        "Calculating reachable nodes in graph must go at least in one direction: forward or backward");
  checkNode(start);
  std::vector<std::vector<int>> outbound;
  if (forward)
    outbound = getAllOutboundNodes();
  // Doubles as the visited set: a node is queued only when insert reports it as new, so the walk
  // ends on cycles too.
  std::set<int> res{start};
  std::deque<int> queue{start};
  while (!queue.empty()) {
    int v = queue.front();
    queue.pop_front();
    std::vector<int> neighbours;
    if (forward)
      neighbours = outbound[v];
    if (backward)
      neighbours.insert(neighbours.end(), graph[v].begin(), graph[v].end());
    for (int u : neighbours)
      if (res.insert(u).second)
        queue.push_back(u);
  }
  return res;
}

bool Graph::doAllNodesReachableFrom(int n) const
{
  // The reachable set includes n itself, so equal counts mean that no node was missed.
  return static_cast<int>(getReachableNodes(n, true, false).size()) == getNumNodes();
}

bool Graph::doAllNodesReach(int n) const
{
  return static_cast<int>(getReachableNodes(n, false, true).size()) == getNumNodes();
}

bool Graph::isSingleComponent() const
{
  // Following edges both ways treats them as undirected, so the choice of start does not matter.
  // Node 0 has to exist: checkNode throws on an empty graph.
  return static_cast<int>(getReachableNodes(0, true, true).size()) == getNumNodes();
}

std::streamoff Graph::save(std::ostream& out) const
{
  std::streamoff start = out.tellp();
  BinIoUtils::writeSizeT(out, graph.size());
  for (const std::vector<int>& list : graph)
    BinIoUtils::writeInt32Vector(out, list);
  // Written as it stands; an empty list tells load that no order was stored.
  BinIoUtils::writeInt32Vector(out, topologicalOrder);
  return out.tellp() - start;
}

std::streamoff Graph::load(std::istream& in)
{
  std::streamoff start = in.tellg();
  uint64_t numNodes = BinIoUtils::readSizeT(in);
  std::vector<std::vector<int>> lists;
  // Grown list by list: a corrupt count runs into the end of the stream, not into a huge allocation.
  for (uint64_t i = 0; i < numNodes; ++i)
    lists.push_back(BinIoUtils::readInt32Vector(in, MAX_LIST_SIZE));
  std::vector<int> order = BinIoUtils::readInt32Vector(in, MAX_LIST_SIZE);

  auto checkId = [numNodes](int id) {
    if (id < 0 || static_cast<uint64_t>(id) >= numNodes)
      throw std::runtime_error("Corrupt graph in stream: node id " + std::to_string(id) + " out of range [0, " +
                               std::to_string(numNodes) + ")");
  };
  // The ids are checked before the validation below, which uses them as indexes into position.
  for (const std::vector<int>& list : lists)
    for (int id : list)
      checkId(id);
  for (int id : order)
    checkId(id);

  // Keep the stored order only when it is a complete topological order of the stored edges;
  // otherwise it is recomputed on demand.
  if (!order.empty()) {
    // Holds the place of each id in the stored order, -1 while unseen, so a repeated id is found
    // by its place being taken. With the length check this proves a permutation; then each edge a
    // -> b needs position[a] < position[b]. For the edge 1 -> 0, the order {1, 0} passes and {0,
    // 1} is dropped.
    std::vector<int> position(numNodes, -1);
    bool valid = order.size() == numNodes;
    for (size_t i = 0; valid && i < order.size(); ++i) {
      valid = position[order[i]] < 0;
      position[order[i]] = static_cast<int>(i);
    }
    for (size_t b = 0; valid && b < lists.size(); ++b)
      for (int a : lists[b])
        valid = valid && position[a] < position[b];
    if (!valid)
      order.clear();
  }

  // Reached only after the reads and id checks, so a load that throws there leaves the graph and
  // its cache as they were.
  graph = std::move(lists);
  topologicalOrder = std::move(order);
  return in.tellg() - start;
}

void Graph::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "Graph", title);
    out << std::endl;
  }
  out << "Graph of " << getNumNodes() << " nodes and " << getNumEdges() << " edges" << std::endl;
  for (int i = 0; i < getNumNodes(); ++i) {
    out << "Node " << i << " inbound nodes: ";
    for (int id : graph[i])
      out << id << " ";
    out << std::endl;
  }
}

} // namespace ulvarix
